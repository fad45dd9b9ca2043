export function Spinner({ label }: { label?: string }) {
  return (
    <div className="login-spinner-row">
      <div className="login-spinner" role={label ? "img" : undefined} aria-label={label} />
    </div>
  );
}
