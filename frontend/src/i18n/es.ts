import type en from './en'
import { areaEs, mergeTables } from './areas'

// Textos de la interfaz en español; las mismas claves que la tabla inglesa.
const base = {
  app: {
    name: 'Vantrel',
    loading: 'Cargando…',
    backToProjects: 'Todos los proyectos',
  },
  project: {
    heading: 'Proyecto',
  },
  palette: {
    title: 'Paleta de comandos',
    placeholder: 'Escribe un comando…',
    noResults: 'Ningún comando coincide',
  },
  cmd: {
    app: {
      closeProject: 'Cerrar proyecto',
      openPalette: 'Paleta de comandos',
      saveAsArchive: 'Guardar proyecto como archivo…',
      openArchive: 'Abrir archivo de proyecto…',
    },
    tools: {
      repetitionHighlight: 'Resaltar repeticiones',
      rhymeHighlight: 'Resaltar rimas',
      adjectiveHighlight: 'Resaltar adjetivos',
      adverbHighlight: 'Resaltar adverbios',
      gerundHighlight: 'Resaltar gerundios',
      structureSkeletonHighlight: 'Resaltar el esqueleto de las frases',
      structureOpeningsHighlight: 'Resaltar comienzos repetidos',
      structureLengthHighlight: 'Resaltar la longitud de las frases',
      structureAdverbPileupHighlight: 'Resaltar acumulación de adverbios',
      structureNominalHighlight: 'Resaltar estilo nominal',
      structureGerundFreqHighlight: 'Resaltar gerundios frecuentes',
      structureAdjPositionHighlight: 'Resaltar la posición del adjetivo',
      structureIngOpenerHighlight: 'Resaltar comienzos en -ing',
      multipleSpacesHighlight: 'Resaltar espacios múltiples',
    },
    view: {
      toggleSearch: 'Buscar en el proyecto',
      toggleInspector: 'Mostrar u ocultar el inspector',
      toggleHideChrome: 'Modo sin distracciones',
      nativeFullscreen: 'Pantalla completa',
    },
  },
  inspector: {
    notes: 'Notas',
    notesPlaceholder: 'Notas sobre este documento…',
    noDocument: 'Ningún documento seleccionado',
  },
  tabs: {
    popupMissingPath: 'Esta ventana se abrió sin documento.',
    popupEntryNotFound: 'No se encontró esta entrada en la biblia de la historia.',
    popupDocument: 'Documento',
  },
  locale: {
    label: 'Idioma',
    system: 'Idioma del sistema',
    en: 'English',
    es: 'Español',
  },
  mascot: {
    title: 'Asistente',
  },
}

const es: typeof en = mergeTables(base, areaEs)

export default es
