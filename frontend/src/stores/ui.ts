import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { DEFAULT_TOOLBAR } from '../commands/ids'
import type { OnboardingOffer } from '../app/onboarding'

/** Which dialogs and panels are open, and the toolbar's command ids. Nothing here is saved. */
export const useUiStore = defineStore('ui', () => {
  const paletteOpen = ref(false)
  const searchOpen = ref(false)
  const inspectorOpen = ref(false)
  const inspectorTab = ref('')
  const assistantOpen = ref(false)
  const settingsOpen = ref(false)
  const settingsCategory = ref('')
  /** Whether the settings were opened at a particular category rather than where they were left. */
  const settingsOpenedAtCategory = ref(false)
  const compileOpen = ref(false)
  const importOpen = ref(false)
  const statisticsOpen = ref(false)
  const ambientMixerOpen = ref(false)
  const onboarding = reactive({ open: false, offers: [] as OnboardingOffer[] })
  const tourOfferOpen = ref(false)
  const tourDiscardOpen = ref(false)
  const whatsNew = reactive({ open: false, version: '', bulletKeys: [] as string[] })
  const didYouKnowOpen = ref(false)
  const distractionFree = ref(false)
  const toolbarCommands = ref<string[]>([...DEFAULT_TOOLBAR])

  function openSettings(category?: string) {
    settingsOpenedAtCategory.value = Boolean(category)
    if (category) settingsCategory.value = category
    settingsOpen.value = true
  }

  /** Shows `category` in the settings, which stay open. */
  function openSettingsCategory(category: string) {
    settingsCategory.value = category
  }

  function closeSettings() {
    settingsOpen.value = false
    settingsOpenedAtCategory.value = false
  }

  return {
    paletteOpen,
    searchOpen,
    inspectorOpen,
    inspectorTab,
    assistantOpen,
    settingsOpen,
    settingsCategory,
    settingsOpenedAtCategory,
    compileOpen,
    importOpen,
    statisticsOpen,
    ambientMixerOpen,
    onboarding,
    tourOfferOpen,
    tourDiscardOpen,
    whatsNew,
    didYouKnowOpen,
    distractionFree,
    toolbarCommands,
    openSettings,
    openSettingsCategory,
    closeSettings,
  }
})
