// Whether the main window's dialogs, panels and bars, which come in once its first view is drawn,
// are all mounted (the window's tests wait for it).
import { ref } from 'vue'

export const laterDialogsMounted = ref(false)
