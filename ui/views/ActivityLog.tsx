import type { LogEntry } from "../sync";
import { formatLogTime } from "./logEntries";

export interface ActivityLogProps {
  entries: readonly LogEntry[];
}

/** The entries newest first; the stored order stays oldest first. */
export function ActivityLog({ entries }: ActivityLogProps) {
  if (entries.length === 0) {
    return (
      <ul className="log">
        <li className="log-empty">No activity yet.</li>
      </ul>
    );
  }
  return (
    <ul className="log">
      {[...entries].reverse().map((entry, position) => (
        <li key={`${entry.at}-${position}`} className={`log-${entry.level}`}>
          <span className="log-time">{formatLogTime(entry.at)}</span>
          {entry.text}
        </li>
      ))}
    </ul>
  );
}
