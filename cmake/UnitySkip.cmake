# Sources that compile alone in the batched build (their file-scope names clash with a neighbour's),
# relative to the source folder.
set(VANTREL_UNITY_SKIP
  app/commands/assistant.cpp
  app/commands/cloud_sync.cpp
  app/commands/compile.cpp
  app/commands/doc_import.cpp
  app/commands/grammar.cpp
  app/commands/language_packs.cpp
  app/commands/search.cpp
  app/commands/spellcheck.cpp
  app/commands/statistics.cpp
  app/commands/story_bible.cpp
  app/commands/supertonic.cpp
  app/commands/window_commands.cpp
  app/tests/backups_test.cpp
  app/tests/documents_test.cpp
  app/tests/import_project_test.cpp
  app/tests/index_road_test.cpp
  app/tests/mcp_clients_test.cpp
  app/tests/project_guard_test.cpp
  app/tests/project_lock_test.cpp
  app/tests/projects_test.cpp
  app/tests/restore_kill_test.cpp
  app/tests/save_guard_test.cpp
  app/tests/snapshots_test.cpp
  app/tests/titles_test.cpp
  app/tests/writes_driver_test.cpp
  engines/language-packs/src/provision.cpp
  engines/language-packs/src/words.cpp
  engines/languagetool/src/provision.cpp
  engines/ollama/src/server.cpp
  engines/rclone/src/engine.cpp
  engines/rclone/src/error.cpp
  engines/rclone/src/provision.cpp
  engines/supertonic/src/install.cpp
  engines/supertonic/tests/install_test.cpp
  libs/agent-host/src/round_trips.cpp
  libs/ambient-sounds/src/mixes.cpp
  libs/assistant/src/indexing.cpp
  libs/assistant/src/provision.cpp
  libs/backup-service/src/backup.cpp
  libs/cloud-sync/src/layout.cpp
  libs/cloud-sync/src/remote.cpp
  libs/cloud-sync/src/rules.cpp
  libs/cloud-sync/src/sync.cpp
  libs/command-api/src/language_pack_state.cpp
  libs/command-api/src/project_ops.cpp
  libs/command-api/src/search_state.cpp
  libs/command-api/tests/document_args_test.cpp
  libs/compile-service/src/store.cpp
  libs/compile-service/tests/markdown_test.cpp
  libs/doc-import/src/html.cpp
  libs/doc-import/tests/odt_test.cpp
  libs/document-io/src/yaml.cpp
  libs/document-io/tests/store_test.cpp
  libs/fs-watcher/src/project_watcher.cpp
  libs/fs-watcher/tests/handler_test.cpp
  libs/fs-watcher/tests/own_write_registry_test.cpp
  libs/fs-watcher/tests/project_watcher_test.cpp
  libs/platform/src/blake3_avx2.cpp
  libs/platform/src/blake3_avx512.cpp
  libs/project-import/src/scrivener.cpp
  libs/project-lifecycle/src/binder_build.cpp
  libs/project-lifecycle/src/cache.cpp
  libs/project-lifecycle/src/file_index.cpp
  libs/project-lifecycle/src/merge_disk.cpp
  libs/project-lifecycle/src/migrate.cpp
  libs/project-lifecycle/src/open.cpp
  libs/project-lifecycle/src/rebuild.cpp
  libs/project-lifecycle/tests/index_test.cpp
  libs/project-manager/src/project_meta.cpp
  libs/spellcheck/src/custom_dictionary.cpp
  libs/spellcheck/src/provision.cpp
  libs/spellcheck/src/text_check.cpp
  libs/story-bible/src/relationships.cpp
  libs/story-bible/tests/files_test.cpp
  libs/story-bible/tests/tags_test.cpp
)

foreach(f ${VANTREL_UNITY_SKIP})
  # A source's properties belong to the folder whose CMakeLists.txt made its target.
  get_filename_component(_dir ${CMAKE_SOURCE_DIR}/${f} DIRECTORY)
  while(NOT EXISTS ${_dir}/CMakeLists.txt)
    get_filename_component(_dir ${_dir} DIRECTORY)
  endwhile()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} DIRECTORY ${_dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
