// The stand-in page of a build without the interface: proves the bridge by calling one command.
document.addEventListener("contextmenu", (event) => event.preventDefault());

const ipc = window.__DHV_IPC__;
const target = document.getElementById("log-dir");
ipc
  .invoke("get_log_dir_path", {})
  .then((dir) => {
    target.textContent = dir === null ? "(not set)" : dir;
  })
  .catch((error) => {
    target.textContent = `unavailable: ${error}`;
  });
