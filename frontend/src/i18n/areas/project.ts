// Interface texts of the project area, English and Spanish with the same keys.
// Each area owns its own top-level keys; the catalogues merge the areas.
export const en = {}
export const es: typeof en = {}
