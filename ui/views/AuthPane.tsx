import { useRef, useState, type FormEvent } from "react";
import { openSitePath, signIn, signOut, signUp, steamSignIn, type AuthResult } from "../service";

export type AuthMode = "sign-in" | "sign-up";

/** Shown when an e-mail sign-in, sign-up or Steam sign-in got no answer at all. */
export const NO_ANSWER_TEXT = "Could not reach the server.";
export const CONFIRM_TEXT = "Check your email to confirm your account.";

export interface AuthPaneProps {
  email: string | null;
}

export function AuthPane({ email }: AuthPaneProps) {
  const [authMode, setAuthMode] = useState<AuthMode>("sign-in");
  const [emailValue, setEmailValue] = useState("");
  const [passwordValue, setPasswordValue] = useState("");
  const [successText, setSuccessText] = useState("");
  const [errorText, setErrorText] = useState("");
  const [busy, setBusy] = useState(false);
  const [steamWaiting, setSteamWaiting] = useState(false);
  const [steamCode, setSteamCode] = useState("");
  const steamController = useRef<AbortController | null>(null);

  const isSignUp = authMode === "sign-up";
  const inputsLocked = busy || steamWaiting;

  // Reached only once the web view's own form checks have passed.
  async function onCredentialsSubmit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setBusy(true);
    setErrorText("");
    setSuccessText("");
    let result: AuthResult;
    try {
      result = await (isSignUp ? signUp : signIn)(emailValue, passwordValue);
    } catch {
      // No answer at all: the form must be usable again.
      setBusy(false);
      setErrorText(NO_ANSWER_TEXT);
      return;
    }
    setBusy(false);
    if (!result.ok) {
      setErrorText(result.error);
      return;
    }
    if (result.needsConfirmation) setSuccessText(CONFIRM_TEXT);
    // With a session, the stored-session notice has already switched the view.
  }

  async function onSteamStart() {
    steamController.current?.abort();
    const controller = new AbortController();
    steamController.current = controller;
    setSteamWaiting(true);
    setSteamCode("");
    setErrorText("");
    setSuccessText("");
    let result: AuthResult;
    try {
      // A code from a sign-in that is no longer the current one must not take the screen.
      result = await steamSignIn(controller.signal, (code) => {
        if (steamController.current === controller) setSteamCode(code);
      });
    } catch {
      // No answer: no poll runs any more, so the wait ends as an e-mail sign-in's does.
      result = { ok: false, error: NO_ANSWER_TEXT };
    }
    if (steamController.current === controller) {
      setSteamWaiting(false);
      setSteamCode("");
      steamController.current = null;
    }
    // Shown even after a cancel: the failure is real news.
    if (!result.ok && result.error !== "cancelled") setErrorText(result.error);
  }

  function onSteamCancel() {
    steamController.current?.abort();
    steamController.current = null;
    setSteamWaiting(false);
    setSteamCode("");
  }

  function onToggleMode() {
    setAuthMode(isSignUp ? "sign-in" : "sign-up");
    setErrorText("");
    setSuccessText("");
  }

  if (typeof email === "string" && email !== "") {
    return (
      <section className="pane pane-auth">
        <h1>Signed in</h1>
        <p className="lede">{email}</p>
        <p className="muted">Watching is unlocked on the right. Sign out to use a different account.</p>
        <button type="button" className="cta ghost" onClick={() => void signOut()}>
          Sign out
        </button>
      </section>
    );
  }

  return (
    <section className="pane pane-auth">
      <h1>{isSignUp ? "Create your account" : "Sign in"}</h1>
      <p className="lede">
        {isSignUp
          ? "Continue with Steam, or use the same email as rivodazava."
          : "Continue with Steam or your rivodazava email to start watching."}
      </p>
      {steamWaiting ? (
        <div className="steam-wait">
          {steamCode !== "" && (
            <p className="steam-code" aria-label="Uploader code">
              {steamCode}
            </p>
          )}
          <p className="muted tight">Enter this code on the website after signing in with Steam.</p>
          <button type="button" className="cta ghost" onClick={onSteamCancel}>
            Cancel
          </button>
        </div>
      ) : (
        <button type="button" className="cta steam" disabled={inputsLocked} onClick={() => void onSteamStart()}>
          Continue with Steam
        </button>
      )}
      <p className="or-email">or use email</p>
      <form className="form" onSubmit={(event) => void onCredentialsSubmit(event)}>
        <label>
          Email
          <input
            type="email"
            autoComplete="email"
            required
            disabled={inputsLocked}
            value={emailValue}
            onChange={(event) => setEmailValue(event.target.value)}
          />
        </label>
        <label>
          Password
          <input
            type="password"
            autoComplete={isSignUp ? "new-password" : "current-password"}
            minLength={6}
            required
            disabled={inputsLocked}
            value={passwordValue}
            onChange={(event) => setPasswordValue(event.target.value)}
          />
        </label>
        {!isSignUp && (
          <p className="forgot">
            <button type="button" className="text-btn" onClick={() => void openSitePath("/auth/reset-password")}>
              Forgot password?
            </button>
          </p>
        )}
        {errorText !== "" && <p className="error">{errorText}</p>}
        {successText !== "" && <p className="success">{successText}</p>}
        <button type="submit" className="cta" disabled={inputsLocked}>
          {busy ? "Please wait…" : isSignUp ? "Create account" : "Sign in"}
        </button>
      </form>
      <button type="button" className="text-btn toggle" disabled={inputsLocked} onClick={onToggleMode}>
        {isSignUp ? "Already have an account? Sign in" : "Need an account? Sign up"}
      </button>
    </section>
  );
}
