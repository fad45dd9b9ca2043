// The game action panel along the bottom of the main view. This part follows the game state and draws the patch
// progress with its time left; the install, update, verify, repair and play actions build on it.
import type { AccountCheckResult } from "../account-service/accountService";
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../ipc";
import { StoneButton } from "../look/StoneButton";
import { ProgressBar } from "../progress/ProgressBar";
import { describePatchProgress } from "../progress/describePatchProgress";
import type { GameState } from "../progress/gameState";
import { type TimeLeftEstimate, newTimeLeftEstimate, updateTimeLeft } from "../progress/timeLeft";
import type { GameEntry } from "../root/types";

export interface GameActionPanelProps {
  token: string;
  currentGame: string;
  gamesList: GameEntry[];
  gamesLoaded: boolean;
  checkLatestVersion: (slug: string) => Promise<string | null>;
  onRepairCompleteCheck: () => void;
  validateSessionForLaunch: () => Promise<AccountCheckResult>;
  maintenanceBlocksLaunch: boolean;
  confirmationBlocksLaunch: boolean;
}

export function GameActionPanel({ currentGame }: GameActionPanelProps) {
  const [shown, setShown] = useState<GameState | null>(null);
  const [cancelRequested, setCancelRequested] = useState(false);
  const estimate = useRef<TimeLeftEstimate>(newTimeLeftEstimate(performance.now()));
  const [timeLeft, setTimeLeft] = useState(0);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    listen<GameState>("game_state_changed", (state) => {
      if (!active) return;
      estimate.current = updateTimeLeft(estimate.current, state, performance.now());
      setTimeLeft(estimate.current.timeLeft);
      setShown(state);
      if (state.type !== "Patching") setCancelRequested(false);
    })
      .then((u) => (active ? (unlisten = u) : u()))
      .catch((error) => console.error("Failed to follow the game state:", error));
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!currentGame) return;
    let active = true;
    invoke<GameState>("get_game_state", { slug: currentGame, checkVersion: "" })
      .then((state) => active && setShown((prev) => prev ?? state))
      .catch((error) => console.error("Failed to read the game state:", error));
    return () => {
      active = false;
    };
  }, [currentGame]);

  if (shown?.type === "Patching") {
    const text = describePatchProgress(shown);
    const processing = shown.data.phase === "Processing";
    return (
      <div className="game-action-panel">
        <StoneButton
          text={cancelRequested ? "Cancelling..." : "Cancel"}
          className="launcher-game-action"
          sx={{ position: "absolute", left: 30, bottom: 40 }}
          onClick={() => {
            setCancelRequested(true);
            invoke("cancel_patch").catch((error) => console.error("Failed to cancel:", error));
          }}
        />
        <ProgressBar
          percent={text.progress}
          message1={text.message1}
          message2={text.message2}
          estimatedSecondsRemaining={processing ? timeLeft : undefined}
          sx={{ right: 30, bottom: 40 }}
        />
      </div>
    );
  }
  if (shown?.type === "PreparingRuntime") {
    return (
      <div className="game-action-panel">
        <ProgressBar percent={0} indeterminate message1={shown.data.message} message2="" sx={{ right: 30, bottom: 40 }} />
      </div>
    );
  }
  return <div className="game-action-panel" />;
}
