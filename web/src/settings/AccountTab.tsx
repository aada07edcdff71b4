import { useState } from "react";
import { failureText } from "../bridge";
import { signOut, useApp } from "../app/appState";

export function AccountTab() {
  const user = useApp((s) => s.auth.user) as { name?: string; email?: string } | undefined;
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <div className="card">
      <div className="row">
        <div className="grow">
          <h3>{user?.name ?? "Signed in"}</h3>
          <div className="muted small">{user?.email ?? ""}</div>
        </div>
        <button onClick={() => signOut().catch((e) => setFailure(failureText(e)))}>Sign out</button>
      </div>
      {failure ? <p className="error-text small">{failure}</p> : null}
    </div>
  );
}
