import { useEffect, useRef, useSyncExternalStore } from "react";
import { LoginFlow, type LoginFlowOptions } from "./loginFlow";

/** One `LoginFlow` for the life of the form; the host's latest handlers are used for every reply. */
export function useLoginFlow(options: LoginFlowOptions): LoginFlow {
  const ref = useRef<LoginFlow | null>(null);
  if (ref.current === null) ref.current = new LoginFlow(options);
  const flow = ref.current;
  flow.options = options;
  useSyncExternalStore(flow.subscribe, flow.getState);
  useEffect(() => () => flow.dispose(), [flow]);
  return flow;
}
