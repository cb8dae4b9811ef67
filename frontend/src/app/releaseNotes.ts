// What's new per version: the translation keys of the bullets to show after an update
// to that version. A version without an entry shows nothing.
export const RELEASE_NOTES: Record<string, string[]> = {}
