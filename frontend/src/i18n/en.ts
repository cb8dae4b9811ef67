import { areaEn, mergeTables } from './areas'

// English interface texts. Every key here exists in the Spanish table too.
const base = {
  app: {
    name: 'Vantrel',
    loading: 'Loading…',
    backToProjects: 'All projects',
  },
  project: {
    heading: 'Project',
  },
  palette: {
    title: 'Command palette',
    placeholder: 'Type a command…',
    noResults: 'No matching commands',
  },
  cmd: {
    app: {
      closeProject: 'Close project',
      openPalette: 'Command palette',
      saveAsArchive: 'Save project as archive…',
      openArchive: 'Open project archive…',
    },
    tools: {
      repetitionHighlight: 'Highlight repetitions',
      rhymeHighlight: 'Highlight rhymes',
      adjectiveHighlight: 'Highlight adjectives',
      adverbHighlight: 'Highlight adverbs',
      gerundHighlight: 'Highlight gerunds',
      structureSkeletonHighlight: 'Highlight sentence skeletons',
      structureOpeningsHighlight: 'Highlight repeated openings',
      structureLengthHighlight: 'Highlight sentence length',
      structureAdverbPileupHighlight: 'Highlight adverb pile-ups',
      structureNominalHighlight: 'Highlight nominal style',
      structureGerundFreqHighlight: 'Highlight frequent gerunds',
      structureAdjPositionHighlight: 'Highlight adjective position',
      structureIngOpenerHighlight: 'Highlight -ing openers',
      multipleSpacesHighlight: 'Highlight multiple spaces',
    },
    view: {
      toggleSearch: 'Search project',
      toggleInspector: 'Show or hide the inspector',
      toggleHideChrome: 'Distraction-free mode',
      nativeFullscreen: 'Full screen',
    },
  },
  inspector: {
    notes: 'Notes',
    notesPlaceholder: 'Notes about this document…',
    noDocument: 'No document selected',
  },
  tabs: {
    popupMissingPath: 'This window was opened without a document.',
    popupEntryNotFound: 'This entry could not be found in the story bible.',
    popupDocument: 'Document',
  },
  locale: {
    label: 'Language',
    system: 'System language',
    en: 'English',
    es: 'Español',
  },
  mascot: {
    title: 'Assistant',
  },
}

export default mergeTables(base, areaEn)
