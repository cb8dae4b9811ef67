/*
 * Gives each test its own index and lets it compare raw table contents as plain strings or a
 * single number. Rows are built here, written through the library's calls, and read back with SQL.
 */
#pragma once
// A fresh index file in a temporary folder, and small helpers to fill it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"

namespace vantrel::db_index::testing {

// Only fills a row in memory; nothing is stored until it is passed to upsert_node.
inline NodeRow make_node(std::string ulid, std::string path, std::string title = "", std::string kind = "document",
                         std::optional<std::string> parent = std::nullopt, std::int64_t order = 0) {
    NodeRow r;
    r.ulid = std::move(ulid);
    r.kind = std::move(kind);
    r.parent_ulid = std::move(parent);
    r.disk_path = std::move(path);
    r.title = std::move(title);
    r.order_index = order;
    return r;
}

/// Rows of one query as text, each column joined by "|" (NULL written as "<null>").
inline std::vector<std::string> rows_of(Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
        std::string line;
        int n = sqlite3_column_count(st.handle());
        for (int i = 0; i < n; ++i) {
            if (i) line += "|";
            if (sqlite3_column_type(st.handle(), i) == SQLITE_INTEGER) {
                line += std::to_string(st.integer(i));
            } else {
                auto t = st.opt_text(i);
                line += t ? *t : "<null>";
            }
        }
        out.push_back(line);
    }
    return out;
}

// Meant for queries that give a row, such as COUNT(*), as the result of step is not checked.
inline std::int64_t count_of(Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    st.step();
    return st.integer(0);
}

struct IndexTest : ::testing::Test {
    // The order of these members matters: path needs dir, and conn needs path. Destruction runs
    // backwards, so conn goes before the folder.
    test_support::TempDir dir{"vantrel-index"};
    std::filesystem::path path = dir / "index.sqlite";
    Connection conn = open_index(path);

    std::string body_of(const std::string& ulid) {
        auto st = conn.prepare("SELECT body FROM doc_fts WHERE ulid = ?1");
        st.bind(1, ulid);
        return st.step() ? st.text(0) : "<none>";
    }
};

}  // namespace vantrel::db_index::testing
