// The policy gate: a modal that cannot be dismissed, showing the first pending policy until it is read to the end
// and accepted. The list itself belongs to the root; this dialog only reports what the service answered.
import { type MouseEvent, type RefObject, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { type PolicyEntry, acceptPolicy } from "../account-service/accountService";
import { openUrl } from "../ipc";
import { PaperFrame } from "../look/PaperFrame";
import { ModalBackdrop } from "../look/ModalBackdrop";
import { StoneButton } from "../look/StoneButton";
import { capText } from "../news/origins";
import "./policy.css";
import {
  POLICY_LABEL_CHARS,
  POLICY_LINK_SELECTOR,
  isOpenableLink,
  policySubtitle,
  readToEnd,
  sanitizePolicyHtml,
  showImagesWithinBudget,
} from "./policyContent";

export const ACCEPT_FAILED = "Unable to record your acceptance. Check your connection and try again.";
export const POLICY_STALE = "This policy was just updated. Please review the latest version.";

export interface PolicyDialogProps {
  token: string;
  policies: PolicyEntry[];
  onPoliciesChanged: (policies: PolicyEntry[]) => void;
  onStale: () => void;
  onSessionRejected: () => void;
}

export function PolicyDialog(props: PolicyDialogProps) {
  if (props.policies.length === 0) return null;
  return <PolicyDialogCard {...props} />;
}

/** Accepting the policy version shown: the outcome goes to the root's routines, and a failure or a newer version
 *  to the message line, which every new version starts without. */
function usePolicyAcceptance(token: string, versionId: number, props: PolicyDialogProps) {
  const [accepting, setAccepting] = useState(false);
  const [message, setMessage] = useState("");
  useLayoutEffect(() => {
    setMessage("");
  }, [versionId]);
  const accept = async () => {
    if (accepting) return;
    setAccepting(true);
    setMessage("");
    let outcome;
    try {
      outcome = await acceptPolicy(token, versionId);
    } catch {
      setMessage(ACCEPT_FAILED);
      setAccepting(false);
      return;
    }
    setAccepting(false);
    if (outcome.outcome === "accepted") props.onPoliciesChanged(outcome.policies);
    else if (outcome.outcome === "stale") {
      setMessage(POLICY_STALE);
      props.onStale();
    } else props.onSessionRejected();
  };
  return { accepting, message, accept };
}

function PolicyDialogCard(props: PolicyDialogProps) {
  const { policies } = props;
  const policy = policies[0];
  const content = useRef<HTMLDivElement>(null);
  const [read, setRead] = useState(false);
  const { accepting, message, accept } = usePolicyAcceptance(props.token, policy.policy_version_id, props);
  const label = capText(policy.label, POLICY_LABEL_CHARS);

  // Every new version starts from the top; a text that fits needs no scrolling.
  useLayoutEffect(() => {
    const box = content.current;
    if (!box) return;
    box.scrollTop = 0;
    setRead(readToEnd(box));
  }, [policy.policy_version_id]);

  const hint = message !== "" ? message : read ? "" : "Scroll to the bottom to accept.";
  // No Escape: the dialog has no close control. The text takes focus, so the keyboard can scroll it to the end.
  return (
    <ModalBackdrop className="is-contained policy-dialog-backdrop" layer={300} initialFocus={() => content.current}>
      <div
        className="launcher-modal-card policy-dialog-card paper-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="policy-dialog-title"
        tabIndex={-1}
      >
        <PaperFrame />
        <div className="policy-dialog-header">
          <h2 id="policy-dialog-title" className="policy-dialog-title">
            {label}
          </h2>
          <p className="policy-dialog-subtitle">{policySubtitle(label, policies.length)}</p>
        </div>
        <PolicyText content={content} markup={policy.content_html} onReadToEnd={() => setRead(true)} />
        <div className="policy-dialog-footer">
          <p className="policy-dialog-hint" role="status" aria-live="polite">
            {hint}
          </p>
          <div className="login-actions-row">
            <StoneButton
              text={accepting ? "Accepting..." : "Accept"}
              blocked={!read || accepting}
              onClick={() => read && void accept()}
            />
          </div>
        </div>
      </div>
    </ModalBackdrop>
  );
}

interface PolicyTextProps {
  content: RefObject<HTMLDivElement | null>;
  /** The service's markup, sanitised here before it is drawn. */
  markup: string;
  onReadToEnd: () => void;
}

/** The policy's text in its scrolling box: images within their budget, and links opened only by this code. */
function PolicyText({ content, markup, onReadToEnd }: PolicyTextProps) {
  const html = useMemo(() => sanitizePolicyHtml(markup), [markup]);
  useEffect(() => {
    const box = content.current;
    return box ? showImagesWithinBudget(box) : undefined;
  }, [content, html]);

  // Every element that follows an address when clicked is handled here, so none reaches the desktop's handler on
  // its own.
  const onContentClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.(POLICY_LINK_SELECTOR);
    if (!link || !event.currentTarget.contains(link)) return;
    event.preventDefault();
    const href = link.getAttribute("href") ?? "";
    if (isOpenableLink(href)) openUrl(href).catch(() => undefined);
  };

  return (
    <div
      ref={content}
      className="policy-dialog-content"
      tabIndex={0}
      onScroll={(event) => readToEnd(event.currentTarget) && onReadToEnd()}
      onClick={onContentClick}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
