/**
 * Reads a table entry by a name that comes from outside (a command's answer):
 * only the table's own entries count, never members such as "constructor"
 * or "toString" that every object inherits.
 */
export function lookup<T>(table: Readonly<Record<string, T>>, key: unknown): T | undefined {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : undefined;
}

/** A failure as an error record, whatever was thrown. */
export function isRecord(value: unknown): value is { summary: string } {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { summary?: unknown }).summary === "string"
  );
}
