// Interface texts of spelling: the menu of a misspelled word, the dictionary cards of the
// language packs, and the dictionary offer of the first start. English and Spanish, same keys.
export const en = {
  spellcheck: {
    loadingSuggestions: 'Looking for suggestions…',
    noSuggestions: 'No suggestions',
    addToDictionary: 'Add to dictionary',
    ignore: 'Ignore',
    addFailed: 'Could not add the word to the dictionary',
  },
  packs: {
    dictionaries: 'Spelling dictionaries',
    dictionariesHint:
      'English and Spanish are built in. Other languages can be downloaded; each download is checked before it is used.',
    filter: 'Filter languages',
    noMatch: 'No language matches “{query}”.',
    catalogFailed: 'The list of dictionaries could not be read: {message}',
    details: '{size} · version {version} · {license}',
    status: {
      bundled: 'Built in',
      not_installed: 'Not installed',
      downloading: 'Downloading {percent}%',
      verifying: 'Verifying…',
      ready: 'Installed',
      updateAvailable: 'Update available',
      error: 'Failed',
    },
    install: 'Install',
    update: 'Update',
    remove: 'Delete',
    removeConfirm: 'Delete the downloaded {name} dictionary?',
    downloadProgress: 'Download of the {name} dictionary',
  },
  settings: {
    cat: {
      packs: 'Language & AI Packs',
    },
  },
}

export const es: typeof en = {
  spellcheck: {
    loadingSuggestions: 'Buscando sugerencias…',
    noSuggestions: 'Sin sugerencias',
    addToDictionary: 'Añadir al diccionario',
    ignore: 'Ignorar',
    addFailed: 'No se pudo añadir la palabra al diccionario',
  },
  packs: {
    dictionaries: 'Diccionarios ortográficos',
    dictionariesHint:
      'El inglés y el español vienen incluidos. Los demás idiomas se pueden descargar; cada descarga se comprueba antes de usarse.',
    filter: 'Filtrar idiomas',
    noMatch: 'Ningún idioma coincide con «{query}».',
    catalogFailed: 'No se pudo leer la lista de diccionarios: {message}',
    details: '{size} · versión {version} · {license}',
    status: {
      bundled: 'Incluido',
      not_installed: 'No instalado',
      downloading: 'Descargando {percent} %',
      verifying: 'Comprobando…',
      ready: 'Instalado',
      updateAvailable: 'Actualización disponible',
      error: 'Error',
    },
    install: 'Instalar',
    update: 'Actualizar',
    remove: 'Eliminar',
    removeConfirm: '¿Eliminar el diccionario descargado de {name}?',
    downloadProgress: 'Descarga del diccionario de {name}',
  },
  settings: {
    cat: {
      packs: 'Idiomas y paquetes de IA',
    },
  },
}
