// A folder line of the settings card: its label, the path shortened in the middle, and buttons that copy the path
// and open the folder.
import { useEffect, useRef, useState } from "react";
import { splitPath } from "./pathSplit";

export const COPIED_MS = 1_200;

export function PathField({ path, disabled }: { path: string; disabled: boolean }) {
  const { lead, tail } = splitPath(path);
  return (
    <span className={`launcher-path-field${disabled ? " is-disabled" : ""}`} title={path}>
      <span className="launcher-path-lead">{lead}</span>
      <span className="launcher-path-tail">{tail}</span>
    </span>
  );
}

export interface FolderRowProps {
  label: string;
  path: string;
  onOpen: () => void;
  disabled: boolean;
  title?: string;
}

export function FolderRow({ label, path, onOpen, disabled, title }: FolderRowProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(path);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error("Failed to copy path:", error);
    }
  };

  const openTitle = disabled ? title : `Open ${label.toLowerCase()}`;
  return (
    <div className="launcher-folder-row">
      <span className="launcher-row-label">{label}</span>
      <PathField path={path} disabled={disabled} />
      <button
        type="button"
        className="launcher-icon-button"
        disabled={disabled || path === ""}
        title={copied ? "Copied!" : "Copy path"}
        aria-label={copied ? "Copied!" : `Copy ${label.toLowerCase()} path`}
        onClick={() => void copy()}
      >
        {copied ? "✓" : <span className="launcher-copy-glyph">⧉</span>}
      </button>
      <button
        type="button"
        className="launcher-icon-button"
        disabled={disabled}
        title={openTitle}
        aria-label={`Open ${label.toLowerCase()}`}
        onClick={onOpen}
      >
        ↗
      </button>
    </div>
  );
}
