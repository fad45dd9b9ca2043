// The lower part of the main view for the current channel: the big action button, Repair or the progress bar,
// and the error line. A new panel with fresh state is made for every change of channel or remote version.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { AccountCheckResult } from "../account-service/accountService";
import type { GameExit } from "../ipc";
import { SmallButton } from "../look/SmallButton";
import { StoneButton } from "../look/StoneButton";
import { ProgressBar } from "../progress/ProgressBar";
import { describePatchProgress } from "../progress/describePatchProgress";
import type { GameEntry } from "../state/rootState";
import "./actions.css";
import { GamePanelModel, type PanelInputs, type PanelState } from "./gamePanelModel";
import { type PanelView, panelView } from "./panelView";

export interface GameActionPanelProps {
  token: string;
  currentGame: string;
  gamesList: GameEntry[];
  gamesLoaded: boolean;
  checkLatestVersion: (slug: string) => Promise<string | null>;
  onRepairCompleteCheck: () => void;
  validateSessionForLaunch: () => Promise<AccountCheckResult>;
  confirmGameRunning: () => Promise<boolean>;
  gameClosed: GameExit | null;
  maintenanceBlocksLaunch: boolean;
  confirmationBlocksLaunch: boolean;
  /** The account service's failure shown by the main view's alert ("" when it answers). */
  accountServiceError: string;
}

export function GameActionPanel({ currentGame, gamesList, gamesLoaded, ...rest }: GameActionPanelProps) {
  if (!gamesLoaded) return <div className="game-action-panel" />;
  const game = gamesList.find((g) => g.slug === currentGame);
  if (!game) {
    return (
      <div className="game-action-panel">
        <p className="game-action-unavailable">Not Available</p>
      </div>
    );
  }
  return <GamePanel key={`${game.slug}:${game.version}`} game={game} remoteVersion={game.version} {...rest} />;
}

type GamePanelProps = Omit<PanelInputs, never> & {
  maintenanceBlocksLaunch: boolean;
  confirmationBlocksLaunch: boolean;
  accountServiceError: string;
};

/** The panel's model for the life of the panel, given the latest inputs on every drawing, and its state. */
function usePanelModel(inputs: PanelInputs, accountServiceError: string): [GamePanelModel, PanelState] {
  const model = useRef<GamePanelModel | null>(null);
  if (model.current === null) model.current = new GamePanelModel(inputs);
  const panel = model.current;
  panel.inputs = inputs;
  const state = useSyncExternalStore(panel.subscribe, panel.getState);

  useEffect(() => {
    panel.start();
    return () => panel.stop();
  }, [panel, inputs.game.manifest_url, inputs.game.chunks_url]);

  const firstToken = useRef(true);
  useEffect(() => {
    if (firstToken.current) firstToken.current = false;
    else panel.tokenChanged();
  }, [panel, inputs.token]);

  useEffect(() => {
    panel.showGameClosed();
  }, [panel, inputs.gameClosed]);

  // A check that reaches the service again (the alert's Retry, a timer) ends what an unreachable launch check set.
  const serviceAnswers = accountServiceError === "";
  useEffect(() => {
    if (serviceAnswers) panel.accountServiceAnswers();
  }, [panel, serviceAnswers]);
  return [panel, state];
}

function GamePanel(props: GamePanelProps) {
  const { maintenanceBlocksLaunch, confirmationBlocksLaunch, accountServiceError, ...inputs } = props;
  const [panel, state] = usePanelModel(inputs, accountServiceError);
  const view = panelView(state, inputs.remoteVersion, { maintenanceBlocksLaunch, confirmationBlocksLaunch });
  const onMain = () => {
    if (view.main.action === "patch") void panel.patchRun();
    else if (view.main.action === "cancel") void panel.cancel();
    else if (view.main.action === "play") void panel.play();
  };

  return (
    <div className="game-action-panel" data-state={state.shown.type}>
      <StoneButton
        text={view.main.text}
        className="launcher-game-action"
        blocked={view.main.blocked}
        sx={{ position: "absolute", left: 30, bottom: 40 }}
        onClick={onMain}
      />
      <SideControl side={view.side} state={state} onRepair={() => void panel.patchRun(true)} />
      {view.openLogs && (
        <SmallButton text="Open Logs" sx={{ position: "absolute", right: 30, bottom: 25 }} onClick={() => panel.openLogs()} />
      )}
      {view.errorLine && <ErrorLine line={view.errorLine} onOpenLogs={() => panel.openLogs()} />}
    </div>
  );
}

/** Beside the main button: the progress bar of a run, the indeterminate bar of the runtime's preparation, or Repair. */
function SideControl({ side, state, onRepair }: { side: PanelView["side"]; state: PanelState; onRepair: () => void }) {
  const shown = state.shown;
  if (side === "progress") {
    const progress = describePatchProgress(shown);
    const processing = shown.type === "Patching" && shown.data.phase.phase === "Processing";
    return (
      <ProgressBar
        percent={progress.progress}
        message1={progress.message1}
        message2={progress.message2}
        estimatedSecondsRemaining={processing ? state.timeLeft : undefined}
        sx={{ right: 30, bottom: 40 }}
      />
    );
  }
  if (side === "indeterminate" && shown.type === "PreparingRuntime") {
    return <ProgressBar percent={0} indeterminate message1={shown.data.message} message2="" sx={{ right: 30, bottom: 40 }} />;
  }
  if (side !== "repair") return null;
  return (
    <StoneButton
      text="Repair"
      className="launcher-game-action game-action-repair"
      blocked={state.runStillGoing}
      sx={{ position: "absolute", right: 30, bottom: 40 }}
      onClick={onRepair}
    />
  );
}

function ErrorLine({ line, onOpenLogs }: { line: NonNullable<PanelView["errorLine"]>; onOpenLogs: () => void }) {
  return (
    <p className={`game-action-error is-line-${line.variant.toLowerCase()}`} role="alert">
      Error: {line.text}
      {/* Under the line's right end, where its right-aligned text ends. */}
      {line.openLogs === true && (
        <SmallButton text="Open Logs" sx={{ display: "block", margin: "6px 0 0 auto" }} onClick={onOpenLogs} />
      )}
    </p>
  );
}
