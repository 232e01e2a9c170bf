// Local storage for the account session's tests.

/** An in-memory Storage whose reads and writes can be made to fail like a full or locked store. */
export class MemoryStorage implements Storage {
  private readonly entries = new Map<string, string>();
  refuseReads = false;
  refuseWrites = false;

  get length(): number {
    return this.entries.size;
  }
  clear(): void {
    this.entries.clear();
  }
  key(index: number): string | null {
    return [...this.entries.keys()][index] ?? null;
  }
  getItem(key: string): string | null {
    if (this.refuseReads) throw new DOMException("The operation is insecure.", "SecurityError");
    return this.entries.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.refuseWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.entries.set(key, String(value));
  }
  removeItem(key: string): void {
    if (this.refuseWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.entries.delete(key);
  }
}
