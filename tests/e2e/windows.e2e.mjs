// End-to-end tests of the application's other windows: the mascot that opens at start when the
// settings ask for it, a document taken out of its tab into a window of its own (its text,
// autosave, remembered geometry, and its tab back when it closes), the notes and entry windows,
// the distraction-free background (chosen from a file or downloaded, shown behind the page),
// and the native menu in Spanish.
//   node windows.e2e.mjs <results folder> <path to the vantrel executable>
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { deflateSync, crc32 } from 'node:zlib'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import assert from 'node:assert/strict'
import {
  Key,
  answerDialogs,
  applicationProcesses,
  click,
  inPage,
  invokeInPage,
  isolatedEnvironment,
  navigate,
  openWindows,
  runSuite,
  screenshot,
  sleep,
  startApplication,
  suiteArguments,
  switchToWindow,
  tid,
  until,
  waitFor,
  waitForFileText,
  waitGone,
  waitInPage,
  waitUsable,
} from './helpers.mjs'

const { results, binary } = suiteArguments('windows.e2e.mjs')
// Grabs the whole display: the windows side by side and the native menu are outside any page.
const screenGrab = join(dirname(binary), 'vantrel-screen-grab')
const iso = isolatedEnvironment('vantrel-e2e-windows-')
const dataDir = join(iso.env.XDG_DATA_HOME, 'com.vantrel.app')
const settingsFile = join(dataDir, 'settings.json')
const root = join(iso.dir, 'books', 'Harbour.vantrel')
const CHAPTER_TEXT = 'The lamps along the quay came on one by one.'

// The mascot opens at start only when the settings hold JSON true.
mkdirSync(dataDir, { recursive: true })
writeFileSync(settingsFile, JSON.stringify({ 'assistant.mascot.enabled': true, 'assistant.mascot.frequency': 'chatty' }))

/**
 * A real PNG picture (the page decodes it to re-encode it): a dusk sky over a dark sea, so the
 * backdrop is unmistakable behind the page in the screenshot.
 */
function picture(width, height) {
  const rows = []
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3)
    for (let x = 0; x < width; x++) {
      const sea = y > height * 0.62
      const k = y / height
      row[1 + x * 3] = sea ? 20 : Math.round(240 - 120 * k)
      row[2 + x * 3] = sea ? 45 + ((x + y) % 7) * 3 : Math.round(150 - 60 * k)
      row[3 + x * 3] = sea ? 80 : Math.round(90 + 100 * k)
    }
    rows.push(row)
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body))
    return Buffer.concat([len, body, crc])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
const PICTURE = join(iso.dir, 'dusk.png')
writeFileSync(PICTURE, picture(320, 200))
// The address a background is downloaded from: a server of this suite on 127.0.0.1, the one
// plain-http origin the application admits in this run.
const served = createServer((req, res) => {
  if (req.url.split('?')[0] === '/walls/harbour-dusk.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' })
    res.end(picture(160, 100))
  } else {
    res.writeHead(404)
    res.end()
  }
})
await new Promise((r) => served.listen(0, '127.0.0.1', r))
const origin = `http://127.0.0.1:${served.address().port}`
iso.env.VANTREL_DOWNLOAD_TEST_ORIGIN = origin
const backgroundsDir = join(dataDir, 'backgrounds')

let app = null
let driver = null
let main = null
let chapter = null

const shot = (name) => screenshot(driver, results, `windows-${name}`)

/** The whole screen (every window and the native menu), as the writer sees it. */
function screenShot(name) {
  execFileSync(screenGrab, [join(results, `windows-${name}.png`)], { env: process.env, stdio: 'inherit', timeout: 10000 })
}

/**
 * Puts the X pointer over the current window. Without a window manager the keyboard goes to the
 * window under the pointer, so typing into a popup needs the pointer there.
 */
async function pointerOver() {
  const r = await driver.manage().window().getRect()
  execFileSync('xdotool', ['mousemove', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2))], {
    env: process.env,
    stdio: 'ignore',
    timeout: 5000,
  })
}

/** Opens the menu of the element `selector` as a right click on it does. */
const openMenuOf = (selector) =>
  inPage(
    driver,
    `const el = document.querySelector(arguments[0]);
     const box = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + 20, clientY: box.y + 10 }));
     return true`,
    selector,
  )

async function backToMain() {
  await driver.switchTo().window(main)
}

/** Whether the application this suite started is still running (a zombie counts as ended). */
const applicationRunning = () => applicationProcesses(binary, iso.env).length > 0

const textOf = (selector) => inPage(driver, `return document.querySelector(arguments[0]).textContent.trim()`, selector)

/** Opens the settings at the Appearance category. */
async function openAppearance() {
  await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
  await waitFor(driver, tid('settings-screen'))
  await click(driver, '[data-category="appearance"]')
}

async function closeSettings() {
  await driver.actions().sendKeys(Key.ESCAPE).perform()
  await waitGone(driver, tid('settings-screen'))
}

function settings() {
  return JSON.parse(readFileSync(settingsFile, 'utf8'))
}

const tests = [
  ['the mascot opens at start and keeps only its own grants', async () => {
    await switchToWindow(driver, '#/mascot', 'the mascot window')
    await waitFor(driver, tid('mascot-sprite'))
    const read = await invokeInPage(driver, 'plugin:store|get', { path: 'settings.json', key: 'assistant.mascot.enabled' })
    assert.ok(!('err' in read) || !String(JSON.stringify(read.err)).includes('not allowed'), JSON.stringify(read))
    const write = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'x', value: 1 })
    assert.ok('err' in write, `the mascot may not write the settings: ${JSON.stringify(write)}`)
    const dialog = await invokeInPage(driver, 'plugin:dialog|open', {})
    assert.ok('err' in dialog, `the mascot may not open dialogs: ${JSON.stringify(dialog)}`)
    const open = await invokeInPage(driver, 'mascot_is_open')
    assert.deepEqual(open, { ok: true })
  }],

  ['the mascot remarks on a snapshot', async () => {
    await backToMain()
    const emitted = await invokeInPage(driver, 'plugin:event|emit', {
      event: 'mascot-trigger',
      payload: { kind: 'snapshot_saved', payload: null },
    })
    assert.ok(!('err' in emitted), JSON.stringify(emitted))
    await switchToWindow(driver, '#/mascot', 'the mascot window')
    const remark = await waitFor(driver, tid('mascot-remark'))
    const text = await remark.getText()
    assert.ok(
      ['Snapshot saved. Your work is safe.', 'Progress preserved. Keep going!', 'Good habit — saving snapshots regularly.'].includes(text),
      text,
    )
    await shot('mascot-remark')
  }],

  ['a document opens in a window of its own with its text, and autosaves there', async () => {
    await backToMain()
    await navigate(driver, `/project/${encodeURIComponent(root)}`)
    await waitFor(driver, '[data-tree-scope="manuscript"]', { timeout: 20000 })
    const label = await invokeInPage(driver, 'open_document_window', { projectId: root, path: chapter.disk_path })
    assert.ok('ok' in label && label.ok.startsWith('doc-'), JSON.stringify(label))
    await switchToWindow(driver, '#/popup/document', 'the document window')
    const editor = await waitFor(driver, '.ProseMirror', { timeout: 20000 })
    await waitInPage(driver, 'the chapter text', `return document.querySelector('.ProseMirror')?.textContent.includes(arguments[0])`, {
      args: [CHAPTER_TEXT],
    })
    await pointerOver()
    await editor.click()
    await inPage(
      driver,
      `const el = document.querySelector('.ProseMirror'); el.focus();
       const r = document.createRange(); r.selectNodeContents(el); r.collapse(false);
       const s = getSelection(); s.removeAllRanges(); s.addRange(r); return true`,
    )
    await editor.sendKeys(' A gull settled on the rail.')
    await waitForFileText(join(root, chapter.disk_path), 'the popup autosave', (t) => t.includes('A gull settled on the rail.'))
    // Beside the main window's right half, as a writer would put it.
    await driver.manage().window().setRect({ x: 640, y: 0, width: 640, height: 760 })
    await sleep(300)
    screenShot('document-popup-beside-main')
    await shot('document-popup')
  }],

  ['the document window remembers its geometry and its tab comes back when it closes', async () => {
    await switchToWindow(driver, '#/popup/document', 'the document window')
    await driver.manage().window().setRect({ x: 60, y: 40, width: 640, height: 600 })
    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await backToMain()
    await until('the window gone', async () => (await driver.getAllWindowHandles()).length === 2)
    await waitFor(driver, `.document-editor[data-tab-key="document:${chapter.ulid}"]`, { timeout: 15000 })
    const remembered = await until('the stored geometry', () => {
      const g = settings().popupGeometry
      return g && Object.keys(g).find((k) => k.startsWith('doc-')) ? g : null
    })
    const [geometry] = Object.values(remembered)
    assert.equal(geometry.width, 640)
    assert.equal(geometry.height, 600)
  }],

  ['a tab’s menu takes the document out to a window of its own', async () => {
    await backToMain()
    await waitUsable(driver, `.strip-tab[data-key="document:${chapter.ulid}"]`)
    // The tab's own menu, as a right click opens it.
    await openMenuOf(`.strip-tab[data-key="document:${chapter.ulid}"]`)
    const item = await waitUsable(driver, '.context-menu [role="menuitem"]', { text: 'Open in New Window' })
    await shot('tab-menu-open-in-new-window')
    await item.click()
    await waitInPage(driver, 'the tab gone', `return !document.querySelector(arguments[0])`, {
      args: [`.strip-tab[data-key="document:${chapter.ulid}"]`],
    })
    await switchToWindow(driver, '#/popup/document', 'the document window')
    await waitInPage(driver, 'the chapter text', `return document.querySelector('.ProseMirror')?.textContent.includes(arguments[0])`, {
      args: [CHAPTER_TEXT],
    })
    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await backToMain()
    await waitFor(driver, `.strip-tab[data-key="document:${chapter.ulid}"]`, { timeout: 15000 })
  }],

  ['the notes window saves the notes with the document', async () => {
    await backToMain()
    const label = await invokeInPage(driver, 'open_notes_window', { projectId: root, path: chapter.disk_path })
    assert.ok('ok' in label && label.ok.startsWith('notes-'), JSON.stringify(label))
    await switchToWindow(driver, '#/popup/notes', 'the notes window')
    const area = await waitFor(driver, tid('popup-notes-text'))
    await pointerOver()
    await area.click()
    await area.sendKeys('Check the tide tables.')
    await waitForFileText(join(root, chapter.disk_path), 'the notes saved', (t) => t.includes('Check the tide tables.'))
    await shot('notes-popup')
    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await backToMain()
  }],

  ['the notes window opens from the document’s menu in the binder and on its tab', async () => {
    await backToMain()
    const menus = [
      ['binder', `[data-tree-scope="manuscript"] [data-ulid="${chapter.ulid}"]`],
      ['tab', `.strip-tab[data-key="document:${chapter.ulid}"]`],
    ]
    for (const [where, selector] of menus) {
      await backToMain()
      await waitUsable(driver, selector)
      // The document's own menu, as a right click opens it.
      await openMenuOf(selector)
      const item = await waitUsable(driver, '.context-menu [role="menuitem"]', { text: 'Open Notes in a Window' })
      await shot(`notes-from-${where}-menu`)
      await item.click()
      await switchToWindow(driver, '#/popup/notes', `the notes window from the ${where} menu`)
      // The notes the writer kept with the chapter.
      await waitInPage(driver, 'the chapter’s notes', `return document.querySelector(arguments[0])?.value.includes('Check the tide tables.')`, {
        args: [tid('popup-notes-text')],
      })
      await shot(`notes-popup-from-${where}`)
      await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
      await backToMain()
      await until('the notes window closed', async () => !(await openWindows(driver)).some((w) => w.url.includes('#/popup/notes')))
      await backToMain()
    }
  }],

  ['the entry window shows a story-bible entry', async () => {
    await backToMain()
    const made = await invokeInPage(driver, 'create_story_entry_cmd', { args: { entryType: 'Character', title: 'Marta', parentPath: null } })
    assert.ok('ok' in made, JSON.stringify(made))
    const label = await invokeInPage(driver, 'open_entry_window', { projectId: root, path: made.ok.relPath })
    assert.ok('ok' in label && label.ok.startsWith('entry-'), JSON.stringify(label))
    await switchToWindow(driver, '#/popup/entry', 'the entry window')
    await waitInPage(
      driver,
      'the entry title',
      `return [...document.querySelectorAll('input, h1, h2')].some((e) => (e.value || e.textContent || '').includes('Marta'))`,
    )
    await shot('entry-popup')
    await inPage(driver, `await window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await backToMain()
  }],

  ['the background chooser stores a picture that distraction-free mode shows behind the page', async () => {
    await backToMain()
    await openAppearance()
    const section = await waitFor(driver, tid('df-background-settings'))
    await driver.executeScript('arguments[0].scrollIntoView()', section)
    // No background yet: nothing to remove and no background-opacity slider.
    assert.equal(await textOf(tid('df-background-current')), 'None')
    assert.equal(await inPage(driver, `return document.querySelector(arguments[0]).disabled`, tid('df-background-remove')), true)
    assert.equal(await inPage(driver, `return !!document.querySelector(arguments[0])`, tid('df-background-opacity')), false)
    await answerDialogs(driver, [PICTURE])
    await click(driver, tid('df-background-choose'))
    await waitInPage(driver, 'the picture stored', `return document.querySelector(arguments[0]).textContent.trim() === 'A picture'`, {
      args: [tid('df-background-current')],
    })
    const files = readdirSync(backgroundsDir)
    assert.equal(files.length, 1, files.join(', '))
    assert.match(files[0], /^background-[0-9A-Z]{26}\.(webp|png)$/)
    await until('the choice in the settings file', () => {
      const s = settings()
      return s.dfBackgroundKind === 'image' && s.dfBackgroundAsset === files[0]
    })
    await waitFor(driver, tid('df-background-opacity'))
    await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, tid('df-background-opacity'))
    await waitUsable(driver, tid('df-background-opacity'))
    await waitUsable(driver, tid('df-background-remove'))
    await shot('df-background-settings-en')
    await closeSettings()

    // The chapter in front, then distraction-free mode from its key.
    await click(driver, `.strip-tab[data-key="document:${chapter.ulid}"]`)
    await waitInPage(driver, 'the chapter shown', `return document.querySelector('.pane-view:not([style*="none"]) .ProseMirror')?.textContent.includes(arguments[0])`, {
      args: [CHAPTER_TEXT],
    })
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('d').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    await waitFor(driver, '.project.distraction-free')
    // The stored picture, loaded through the asset protocol, fills the window behind the page.
    const shown = await waitInPage(
      driver,
      'the background picture loaded',
      `const img = document.querySelector(arguments[0]);
       return img && img.complete && img.naturalWidth === 320 ? img.getAttribute('src') : null`,
      { args: [tid('df-background-image')] },
    )
    assert.ok(shown.startsWith('asset://localhost/') && shown.includes(encodeURIComponent(`/backgrounds/${files[0]}`)), shown)
    assert.match(shown, /\?v=\d+$/)
    const layout = await inPage(
      driver,
      `const box = (s) => { const e = [...document.querySelectorAll(s)].find((x) => x.getClientRects().length > 0); return e ? e.getBoundingClientRect().toJSON() : null };
       return { sidebar: box('.project-sidebar'), page: box('.document-page'), backdrop: box(arguments[0]) }`,
      tid('df-backdrop'),
    )
    assert.equal(layout.sidebar, null, 'the binder is hidden')
    assert.ok(layout.page && layout.backdrop.width >= layout.page.width, JSON.stringify(layout))
    await shot('df-background-shown')
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('d').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    await waitGone(driver, tid('df-backdrop'))
    await waitUsable(driver, '[data-tree-scope="manuscript"]')
  }],

  ['a background downloads from an address, replaces the one there was, and is removed', async () => {
    await backToMain()
    await openAppearance()
    const before = readdirSync(backgroundsDir)
    const address = await waitUsable(driver, tid('df-background-address'))
    await driver.executeScript('arguments[0].scrollIntoView()', address)
    await address.sendKeys(`${origin}/walls/harbour-dusk.png?size=small`)
    await click(driver, tid('df-background-download'))
    const after = await until('the downloaded background stored', () => {
      const now = existsSync(backgroundsDir) ? readdirSync(backgroundsDir) : []
      return now.length === 1 && now[0] !== before[0] ? now : null
    })
    await until('the new file in the settings', () => settings().dfBackgroundAsset === after[0])
    await click(driver, tid('df-background-remove'))
    await waitInPage(driver, 'no background', `return document.querySelector(arguments[0]).textContent.trim() === 'None'`, {
      args: [tid('df-background-current')],
    })
    assert.deepEqual(readdirSync(backgroundsDir), [])
    await until('the settings file without a background', () => settings().dfBackgroundKind === 'none' && settings().dfBackgroundAsset === '')
    await closeSettings()
  }],

  ['the native menu in Spanish', async () => {
    await backToMain()
    const r = await invokeInPage(driver, 'plugin:store|set', { path: 'settings.json', key: 'locale', value: 'es' })
    assert.ok(!('err' in r), JSON.stringify(r))
    await inPage(driver, `location.reload(); return true`).catch(() => null)
    await sleep(300)
    await waitInPage(driver, 'the Spanish page', `return document.documentElement.lang === 'es'`, { timeout: 20000 })
    try {
      // The pointer over the main window gives it the keyboard (there is no window manager here).
      execFileSync('xdotool', ['mousemove', '300', '400', 'sleep', '0.2', 'key', 'F10'], {
        env: process.env,
        stdio: 'ignore',
        timeout: 5000,
      })
    } catch {}
    await sleep(500)
    screenShot('menu-spanish')
    execFileSync('xdotool', ['key', 'Escape'], { env: process.env, stdio: 'ignore', timeout: 5000 })
  }],

  ['the background chooser reads in Spanish', async () => {
    await backToMain()
    await openAppearance()
    const section = await waitFor(driver, tid('df-background-settings'))
    await driver.executeScript('arguments[0].scrollIntoView()', section)
    await waitInPage(driver, 'the Spanish texts', `return document.querySelector(arguments[0]).textContent.includes('Fondo del modo sin distracciones')`, {
      args: [tid('df-background-settings')],
    })
    assert.equal((await textOf(tid('df-background-choose'))).trim(), 'Elegir imagen o vídeo…')
    await shot('df-background-settings-es')
    await closeSettings()
  }],

  ['the mascot switch in the assistant settings hides and shows the mascot at once', async () => {
    await backToMain()
    const mascotOpen = async () => (await invokeInPage(driver, 'mascot_is_open')).ok
    assert.equal(await mascotOpen(), true)
    await inPage(driver, `document.activeElement && document.activeElement.blur(); return true`)
    await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform()
    await waitFor(driver, tid('settings-screen'))
    await click(driver, '[data-category="assistant"]')
    const box = await waitUsable(driver, '#setting-assistant-mascot-enabled')
    assert.equal(await box.isSelected(), true, 'the switch shows the stored setting')
    await shot('mascot-switch-on')
    await box.click()
    await until('the mascot hidden', async () => (await mascotOpen()) === false)
    await until('the switch stored', () => settings()['assistant.mascot.enabled'] === false)
    screenShot('mascot-switch-off-screen')
    await box.click()
    await until('the mascot shown again', async () => (await mascotOpen()) === true)
    await until('the switch stored again', () => settings()['assistant.mascot.enabled'] === true)
    await switchToWindow(driver, '#/mascot', 'the mascot window again')
    await waitInPage(driver, 'the mascot drawn', `const img = document.querySelector(arguments[0]); return !!img && img.complete && img.naturalWidth > 0`, {
      args: [tid('mascot-sprite')],
    })
    await shot('mascot-switch-back-mascot')
    await backToMain()
    await waitInPage(driver, 'the switch on', `return document.querySelector('#setting-assistant-mascot-enabled').checked`)
    await shot('mascot-switch-back-on')
    screenShot('mascot-switch-on-screen')
    // Off again: the mascot would stand over the windows of the steps after this one.
    await click(driver, '#setting-assistant-mascot-enabled')
    await until('the mascot hidden again', async () => (await mascotOpen()) === false)
    await closeSettings()
  }],

  ['closing the main window saves a popup’s last typing, ends the process and leaves an endpoint file it did not write', async () => {
    await backToMain()
    mkdirSync(join(dataDir, 'mcp'), { recursive: true })
    // Another instance's endpoint file: the exit removes only the file of this process's own endpoint.
    writeFileSync(join(dataDir, 'mcp', 'endpoint.json'), '{"port":1}')
    const label = await invokeInPage(driver, 'open_document_window', { projectId: root, path: chapter.disk_path })
    assert.ok('ok' in label, JSON.stringify(label))
    await switchToWindow(driver, '#/popup/document', 'the document window')
    const editor = await waitFor(driver, '.ProseMirror', { timeout: 20000 })
    await waitInPage(driver, 'the chapter text', `return document.querySelector('.ProseMirror')?.textContent.includes(arguments[0])`, {
      args: [CHAPTER_TEXT],
    })
    await pointerOver()
    await editor.click()
    await editor.sendKeys(' Last words before closing.')
    await waitInPage(driver, 'the typing shown', `return document.querySelector('.ProseMirror').textContent.includes('Last words before closing.')`)
    // Long before the autosave, the main window is asked to close.
    await backToMain()
    await inPage(driver, `window.__VANTREL__.invoke('plugin:window|close', {}); return true`).catch(() => null)
    await waitForFileText(join(root, chapter.disk_path), 'the popup’s typing saved', (t) => t.includes('Last words before closing.'), {
      timeout: 25000,
    })
    await until('the application to end', () => !applicationRunning(), { timeout: 25000 })
    assert.equal(readFileSync(join(dataDir, 'mcp', 'endpoint.json'), 'utf8'), '{"port":1}', 'the other endpoint file is left as it was')
  }],
]

await runSuite(tests, join(results, 'e2e-windows.json'), {
  start: async () => {
    app = await startApplication(binary, iso.env)
    driver = app.driver
    main = await driver.getWindowHandle()
    await waitInPage(driver, 'the bridge', `return !!window.__VANTREL__`)
    const made = await invokeInPage(driver, 'create_project_cmd', { path: root, name: 'Harbour' })
    assert.ok('ok' in made, JSON.stringify(made))
    const node = await invokeInPage(driver, 'create_node', { args: { parent_ulid: null, kind: 'document', title: 'Quay' } })
    assert.ok('ok' in node, JSON.stringify(node))
    chapter = node.ok
    const read = await invokeInPage(driver, 'read_document_cmd', { path: chapter.disk_path })
    const saved = await invokeInPage(driver, 'write_document_cmd', {
      args: { path: chapter.disk_path, meta: { id: chapter.ulid, title: 'Quay' }, body: `${CHAPTER_TEXT}\n`, expected_hash: read.ok.content_hash },
    })
    assert.ok('ok' in saved, JSON.stringify(saved))
    return app
  },
  onFailure: async (name, n) => {
    try {
      await shot(`failure-${n}`)
    } catch {}
  },
  cleanup: () => {
    served.close()
    iso.cleanup()
  },
})
