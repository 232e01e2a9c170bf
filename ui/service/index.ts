export { API_BASE } from "./config";
export { isInShell, apiFetch, apiJson, readAnswer, openExternalUrl, openSitePath, answerField, answerText, errorOr } from "./api";
export type { AnswerField, ApiAnswer, BodyKind } from "./api";
export {
  SESSION_KEY,
  loadSession,
  storeSession,
  subscribeSession,
  notifySession,
  sessionFromResponse,
  getAccessToken,
  refuseAccessToken,
  signOut,
} from "./session";
export { signIn, signUp, signInOrUp } from "./signin";
export { steamSignIn, randomVerifier, codeChallenge, abortableDelay } from "./steam";
export type {
  Session,
  SessionListener,
  ApiResult,
  AuthResult,
  AuthAnswer,
  SteamStartAnswer,
  SteamPollAnswer,
  UploadAnswer,
} from "./types";
