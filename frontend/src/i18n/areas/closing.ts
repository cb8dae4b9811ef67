// Interface texts of quitting and of closing the window with unsaved work, English and Spanish
// with the same keys.
export const en = {
  cmd: {
    app: {
      quit: 'Quit',
    },
  },
  closing: {
    title: 'Some work could not be saved',
    explanation: 'The window stays open so that nothing is lost.',
    closeWithoutSaving: 'Close without saving',
    keepOpen: 'Keep open',
    notSaved: 'The changes are not on disk yet.',
    conflictOpen: 'The file changed on disk: choose which version to keep first.',
  },
}

export const es: typeof en = {
  cmd: {
    app: {
      quit: 'Salir',
    },
  },
  closing: {
    title: 'No se pudo guardar parte del trabajo',
    explanation: 'La ventana sigue abierta para que no se pierda nada.',
    closeWithoutSaving: 'Cerrar sin guardar',
    keepOpen: 'Mantener abierta',
    notSaved: 'Los cambios aún no están en el disco.',
    conflictOpen: 'El archivo cambió en el disco: elige primero qué versión conservar.',
  },
}
