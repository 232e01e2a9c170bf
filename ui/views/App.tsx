import { useEffect, useState } from "react";
import { loadSession, subscribeSession } from "../service";
import { AuthPane } from "./AuthPane";
import { FolderPane } from "./FolderPane";

export function App() {
  const [signedInEmail, setSignedInEmail] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    // Both set in one update, so the first split view already shows the stored account.
    setSignedInEmail(loadSession()?.email ?? null);
    setReady(true);
    return subscribeSession((session) => setSignedInEmail(session?.email ?? null));
  }, []);

  if (!ready) {
    return (
      <main className="app-shell">
        <section className="card">
          <p className="lede">Loading…</p>
        </section>
      </main>
    );
  }

  return (
    <main className="app-shell split">
      <AuthPane email={signedInEmail} />
      <FolderPane signedIn={typeof signedInEmail === "string" && signedInEmail !== ""} />
    </main>
  );
}
