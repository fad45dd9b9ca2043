import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-500.css";
import "@fontsource/inter/latin-700.css";
import "./look/launcher.css";
import { createRoot } from "react-dom/client";
import { LauncherApp } from "./root/LauncherApp";
import { forwardConsoleToLog, forwardUncaughtErrorsToLog } from "./root/forwardConsoleToLog";

// No right click anywhere opens the web view's context menu.
document.addEventListener("contextmenu", (event) => event.preventDefault());

try {
  forwardConsoleToLog();
  forwardUncaughtErrorsToLog(window);
} catch {
  // Without forwarding the interface still runs; its console lines just stay in the web view.
}

const root = document.getElementById("root");
// A screen that fails to draw is logged by the root's own boundary; React need not log it a second time.
if (root) createRoot(root, { onCaughtError: () => undefined }).render(<LauncherApp />);
