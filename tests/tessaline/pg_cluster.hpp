#pragma once

// A private PostgreSQL cluster for the tests of the segment table: initdb into a
// temporary folder, a server that listens only on a local socket in that folder, and a
// save_hls function of twenty arguments that stores each call as one row of text. When
// the tests run as root the cluster's programs run as the "postgres" user.

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "programwide.hpp"
#include "scratchdir.hpp"

namespace pg_test {

namespace fs = std::filesystem;

// The newest installed server's program folder, e.g. /usr/lib/postgresql/15/bin.
inline fs::path server_bin_dir() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(e.path() / "bin" / "initdb"))
            found.push_back(e.path() / "bin");
    if (found.empty())
        throw std::runtime_error("no PostgreSQL server installed under /usr/lib/postgresql");
    std::sort(found.begin(), found.end(), [](fs::path const& a, fs::path const& b) {
        return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back();
}

// One row of the calls table: the twenty arguments as the function received them, as
// text; NULL arguments are empty.
using Call = std::vector<std::optional<std::string>>;

class PgCluster {
public:
    PgCluster() : _bin(server_bin_dir()) {
        if (::geteuid() == 0) {
            passwd const* pw = ::getpwnam("postgres");
            if (!pw)
                throw std::runtime_error("tests run as root need the postgres user");
            if (::chown(_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot give " + _dir.string() + " to postgres");
            _as_user = "runuser -u postgres -- ";
        }
        try {
            run("initdb -D " + data() + " -A trust -U postgres -E UTF8 --no-sync > " + (_dir / "initdb.log").string() +
                " 2>&1");
            start();
            define_save_hls();
        } catch (...) {
            remove();
            throw;
        }
    }
    ~PgCluster() { remove(); }
    PgCluster(PgCluster const&) = delete;
    PgCluster& operator=(PgCluster const&) = delete;

    // The folder of the cluster, its data and its local socket.
    fs::path const& dir() const { return _dir; }

    // The libpq connection string of the cluster's database.
    std::string dsn() const { return "host=" + _dir.string() + " port=5432 dbname=postgres user=postgres"; }

    void start() {
        if (_running)
            return;
        run("pg_ctl -D " + data() + " -l " + (_dir / "server.log").string() + " -w -s -o \"-k " + _dir.string() +
            " -p 5432 -c listen_addresses='' -F\" start");
        _running = true;
    }

    void stop() {
        if (!_running)
            return;
        _running = false;
        run("pg_ctl -D " + data() + " -m immediate -w -s stop");
    }

    // Every recorded call, oldest first.
    std::vector<Call> calls() const {
        pqxx::connection c(dsn());
        pqxx::work t(c);
        std::vector<Call> out;
        for (auto const& row : t.exec("SELECT * FROM save_hls_calls ORDER BY n")) {
            Call call;
            for (pqxx::row::size_type i = 1; i < row.size(); ++i)
                call.push_back(row[i].is_null() ? std::nullopt : std::optional<std::string>(row[i].c_str()));
            out.push_back(std::move(call));
        }
        return out;
    }

    // The next n calls of save_hls fail with an SQL error instead of being stored.
    void refuse_next(int n) const {
        exec("UPDATE save_hls_control SET refuse_first = " + std::to_string(n) +
             "; SELECT setval('save_hls_attempts', 1, false)");
    }

    void exec(std::string const& sql) const {
        pqxx::connection c(dsn());
        pqxx::work t(c);
        t.exec(sql);
        t.commit();
    }

private:
    void remove() { stop(); }

    std::string data() const { return (_dir / "data").string(); }

    void run(std::string const& command) const {
        std::string const line = _as_user + (_bin / command).string();
        if (std::system(line.c_str()) != 0)
            throw std::runtime_error("failed: " + line);
    }

    // Attempts are counted by a sequence, which a refused call's rollback leaves alone.
    void define_save_hls() const {
        std::string columns, params, args;
        for (int i = 1; i <= 20; ++i) {
            std::string const a = "a" + std::to_string(i);
            std::string const sep = i == 1 ? "" : ", ";
            columns += sep + a + " text";
            params += sep + a + " text";
            args += sep + a;
        }
        exec("CREATE TABLE save_hls_calls (n serial PRIMARY KEY, " + columns +
             ");"
             "CREATE SEQUENCE save_hls_attempts;"
             "CREATE TABLE save_hls_control (refuse_first bigint NOT NULL);"
             "INSERT INTO save_hls_control VALUES (0);"
             "CREATE FUNCTION save_hls(" +
             params +
             ") RETURNS integer AS $$ "
             "DECLARE row_number integer; BEGIN "
             "IF nextval('save_hls_attempts') <= (SELECT refuse_first FROM save_hls_control) THEN "
             "RAISE EXCEPTION 'save_hls refused the call'; END IF; "
             "INSERT INTO save_hls_calls (" +
             args + ") VALUES (" + args +
             ") RETURNING n INTO row_number; "
             "RETURN row_number; END $$ LANGUAGE plpgsql;");
    }

    fs::path _bin;
    tessaline_test::ScratchDir _scratch{"tessaline-pg"};
    fs::path const& _dir = _scratch.path;
    std::string _as_user;
    bool _running = false;
};

// One cluster for the whole test program, started at the first use and stopped when the
// tests end; connections the engine pools stay valid from test to test.
inline PgCluster& shared_cluster() {
    return tessaline_test::program_wide<PgCluster>();
}

// Starts the cluster again when the test that stopped it ends, however it ends.
struct Restart {
    PgCluster& cluster;
    ~Restart() { cluster.start(); }
};

}  // namespace pg_test
