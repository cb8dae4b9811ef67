// Interface texts of the window's own commands (the native menu's application items), English
// and Spanish with the same keys.
export const en = {
  cmd: {
    app: {
      openSettings: 'Settings…',
      about: 'About Vantrel',
    },
  },
}

export const es: typeof en = {
  cmd: {
    app: {
      openSettings: 'Ajustes…',
      about: 'Acerca de Vantrel',
    },
  },
}
