/** Writes a text to the system clipboard; a failed write fails with the code `error.copy`. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    throw 'error.copy';
  }
}
