import { useEffect, useRef, useState, type ChangeEvent } from "react";
import { getAccessToken, isInShell } from "../service";
import { ReplayWatcher, failureText, replayFolderPath, type LogEntry } from "../sync";
import { ActivityLog } from "./ActivityLog";
import { appendLogEntry } from "./logEntries";

/** The game's folder as the user knows it; also the field's value until the real path is known. */
export const DEFAULT_FOLDER_LABEL = "%LOCALAPPDATA%\\Brenn\\Saved\\Demos";

export const NOT_SIGNED_IN_NOTE = "Not signed in. Uploads still work and count as Others on the leaderboard.";

export interface FolderPaneProps {
  signedIn: boolean;
}

export function FolderPane({ signedIn }: FolderPaneProps) {
  const [folderPath, setFolderPath] = useState(DEFAULT_FOLDER_LABEL);
  const [autoUploadOn, setAutoUploadOn] = useState(false);
  const [includeExistingChecked, setIncludeExistingChecked] = useState(false);
  const [logEntries, setLogEntries] = useState<LogEntry[]>([]);
  const watcherRef = useRef<ReplayWatcher | null>(null);

  const canControl = isInShell() && folderPath !== DEFAULT_FOLDER_LABEL;

  useEffect(() => {
    // Outside the shell there is no folder to watch and nothing to clean up.
    if (!isInShell()) return;
    const watcher = new ReplayWatcher(
      () => getAccessToken(),
      // Appends to the list as it is now, so entries arriving between renders are all kept.
      (entry) => setLogEntries((entries) => appendLogEntry(entries, entry)),
    );
    watcherRef.current = watcher;
    replayFolderPath().then(
      (path) => {
        setFolderPath(path);
        watcher.setFolder(path);
      },
      (failure: unknown) => {
        // The controls stay disabled for the run; the log says why.
        if (watcherRef.current === watcher) watcher.log("error", `Replay folder could not be found: ${failureText(failure)}`);
      },
    );
    return () => {
      watcher.stopWatching();
      watcherRef.current = null;
    };
  }, []);

  function onToggleAutoUpload() {
    const watcher = watcherRef.current;
    if (watcher === null) return;
    // The watcher's own state decides, so the button's face and its timer agree.
    if (watcher.watching) {
      watcher.stopWatching();
      setAutoUploadOn(false);
    } else {
      watcher.setFolder(folderPath);
      watcher.setIncludeExisting(includeExistingChecked);
      watcher.startWatching();
      setAutoUploadOn(true);
    }
  }

  function onIncludeExistingChange(event: ChangeEvent<HTMLInputElement>) {
    const checked = event.target.checked;
    setIncludeExistingChecked(checked);
    const watcher = watcherRef.current;
    if (watcher === null) return;
    watcher.setIncludeExisting(checked);
    if (checked && watcher.watching) void watcher.runOnce();
  }

  return (
    <section className="pane pane-folder">
      {!signedIn && <p className="lock-note">{NOT_SIGNED_IN_NOTE}</p>}
      <div className="pane-body">
        <h1>Replay folder</h1>
        <p className="lede">
          Brenn writes finished matches to <code>{DEFAULT_FOLDER_LABEL}</code>. This app watches that folder only.
        </p>
        <label>
          Folder to watch
          <input type="text" readOnly value={folderPath} />
        </label>
        <p className="muted tight">
          New <code>.replay</code> files are sent after the match finishes writing them. Files already in the folder on
          first start are ignored unless you opt in below.
        </p>
        <label className="check">
          <input
            type="checkbox"
            checked={includeExistingChecked}
            disabled={!canControl}
            onChange={onIncludeExistingChange}
          />
          Also send replays that were already on disk
        </label>
        <div className="actions">
          {autoUploadOn ? (
            <button type="button" className="cta auto-on" disabled={!canControl} onClick={onToggleAutoUpload}>
              Stop auto upload
            </button>
          ) : (
            <button type="button" className="cta secondary" disabled={!canControl} onClick={onToggleAutoUpload}>
              Start auto upload
            </button>
          )}
        </div>
        <ActivityLog entries={logEntries} />
      </div>
    </section>
  );
}
