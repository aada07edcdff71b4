import { useState } from "react";
import { failureText } from "../bridge";
import { signOut, useApp } from "../app/appState";
import { Card } from "../ui";

export function AccountTab() {
  const user = useApp((s) => s.auth.user) as { name?: string; email?: string } | undefined;
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <Card
      level={3}
      title={user?.name ?? "Signed in"}
      line={user?.email ?? ""}
      actions={<button onClick={() => signOut().catch((e) => setFailure(failureText(e)))}>Sign out</button>}
    >
      {failure ? <p className="error-text small">{failure}</p> : null}
    </Card>
  );
}
