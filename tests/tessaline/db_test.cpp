/*
 * Runs db::repeat and the connection pool against a real PostgreSQL server, covering retries and
 * their pauses, the errors that come out, rollback, and which pooled connection is handed out
 * next. The pool is shared by the whole process, and connections opened by one test may still lie
 * in it during the next. The Database fixture therefore sets the connection string anew before
 * each of its tests, and a test that needs a fresh opening first empties the pool with
 * hold_pooled().
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "pg_cluster.hpp"
#include "tessaline/db.hpp"

namespace db = zq::korvalis::tessaline::db;
using namespace std::chrono_literals;

namespace {

boost::property_tree::ptree config_of(std::string const& info) {
    boost::property_tree::ptree pt;
    std::istringstream in(info);
    boost::property_tree::read_info(in, pt);
    return pt;
}

void use_dsn(std::string const& dsn) {
    boost::property_tree::ptree pt;
    pt.put("database.dsn", dsn);
    db::init_db_conn_pool(pt);
}

// PostgreSQL serves each connection by a backend process of its own, so equal numbers from open
// connections mean the same pooled connection.
int backend_pid(db::Connection const& c) {
    pqxx::nontransaction t(c.get());
    return t.exec("SELECT pg_backend_pid()")[0][0].as<int>();
}

// Takes every pooled connection that still works, so that the next use must open one
// anew with the current connection string; returns the error of that opening.
std::string hold_pooled(std::vector<std::unique_ptr<db::Connection>>& held) {
    // Only a failed opening ends this loop, so a connection string that can't work must be set
    // beforehand. The caller has to keep held alive for as long as the pool must stay empty, since
    // a destroyed Connection goes back to it.
    for (;;) {
        try {
            held.push_back(std::make_unique<db::Connection>());
        } catch (pqxx::broken_connection const& e) {
            return e.what();
        }
    }
}

class Database : public ::testing::Test {
protected:
    void SetUp() override { use_dsn(cluster.dsn()); }

    pg_test::PgCluster& cluster = pg_test::shared_cluster();
};

}  // namespace

TEST(DbRepeat, NoTriesIsAnErrorAndNeverCallsTheWork) {
    for (int n : {0, -1}) {
        int calls = 0;
        EXPECT_THROW(db::repeat(n,
                                [&](db::Transaction*) {
                                    ++calls;
                                    return pqxx::result();
                                }),
                     std::invalid_argument)
            << n;
        EXPECT_EQ(calls, 0) << n;
    }
}

TEST_F(Database, AnSqlErrorIsRetriedAndTheSecondResultReturned) {
    int calls = 0;
    auto const started = std::chrono::steady_clock::now();
    pqxx::result r = db::repeat(5, [&](db::Transaction* t) {
        ++calls;
        // The first call fails on the server with a division by zero and the second gives 42. Two
        // calls in all show that repeat stops at the first success, although five tries are
        // allowed.
        pqxx::result res = t->exec(calls == 1 ? "SELECT 1/0" : "SELECT 42");
        t->commit();
        return res;
    });
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<int>(), 42);
    // The first pause is none at all; a second one of 100 ms would show.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Database, TheLastFailureCarriesTheDatabaseMessage) {
    int calls = 0;
    try {
        db::repeat(3, [&](db::Transaction* t) {
            ++calls;
            return t->exec("SELECT no_such_column FROM pg_class");
        });
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_column"), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls, 3);
}

TEST_F(Database, AnUnreachableServerFailsAfterEveryTryWithItsPauses) {
    // libpq takes a host that begins with a slash as a folder of Unix sockets. This one doesn't
    // exist, so each opening fails at once and the time measured below comes from the pauses.
    use_dsn("host=" + (cluster.dir() / "no-such-folder").string() + " dbname=postgres");
    std::vector<std::unique_ptr<db::Connection>> held;
    // Otherwise repeat could pick up a pooled connection that still reaches the cluster, and the
    // work would run.
    hold_pooled(held);
    int calls = 0;
    auto const started = std::chrono::steady_clock::now();
    try {
        db::repeat(5, [&](db::Transaction*) {
            ++calls;
            return pqxx::result();
        });
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("connection to server"), std::string::npos) << e.what();
    }
    // The work needs a transaction, and without a connection there is none to give it.
    EXPECT_EQ(calls, 0);
    // Pauses of 0, 100, 200 and 300 ms lie between the five tries.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

TEST_F(Database, AnErrorOfTheWorkItselfLeavesAtOnce) {
    int calls = 0;
    EXPECT_THROW(db::repeat(5,
                            [&](db::Transaction*) -> pqxx::result {
                                ++calls;
                                throw std::invalid_argument("not a database error");
                            }),
                 std::invalid_argument);
    EXPECT_EQ(calls, 1);
}

TEST_F(Database, WorkThatDoesNotCommitIsRolledBackButAnswers) {
    cluster.exec("CREATE TABLE scratch (v integer)");
    // RETURNING hands back the inserted row before the transaction ends, so the result holds 7
    // although the row is gone afterwards and the count below is 0.
    pqxx::result r =
        db::repeat(1, [](db::Transaction* t) { return t->exec("INSERT INTO scratch VALUES (7) RETURNING v"); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<int>(), 7);
    pqxx::result left = db::repeat(1, [](db::Transaction* t) { return t->exec("SELECT count(*) FROM scratch"); });
    EXPECT_EQ(left[0][0].as<int>(), 0);
}

TEST_F(Database, ConnectionsInUseAtOnceAreTwoAndTheLastReturnedComesFirst) {
    int first_pid = 0, second_pid = 0;
    {
        db::Connection first;
        db::Connection second;
        first_pid = backend_pid(first);
        second_pid = backend_pid(second);
        EXPECT_NE(first_pid, second_pid);
    }
    // second went back last.
    db::Connection again;
    // Locals are destroyed in reverse order, so second was returned before first. The pool hands
    // out the latest return first: again gets the backend of first, and other then gets that of
    // second.
    EXPECT_EQ(backend_pid(again), first_pid);
    db::Connection other;
    EXPECT_EQ(backend_pid(other), second_pid);
}

TEST_F(Database, ConnectionsOfTwoThreadsBothReturnToThePool) {
    std::atomic<int> holding{0};
    std::vector<int> pids(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            db::Connection c;
            pids[i] = backend_pid(c);
            ++holding;
            // Each thread keeps its connection until both have one. Otherwise the first could
            // finish early and the second reuse its connection, giving the same number twice.
            while (holding < 2)
                std::this_thread::yield();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_NE(pids[0], pids[1]);
    db::Connection a;
    db::Connection b;
    std::vector<int> reused{backend_pid(a), backend_pid(b)};
    // Which thread returned its connection last is left to chance, so both lists are sorted before
    // they are compared.
    std::sort(reused.begin(), reused.end());
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(reused, pids);
}

TEST_F(Database, WithoutAConnectionStringTheDatabaseIsDvr) {
    // libpq takes what the string leaves out from the environment.
    ::setenv("PGHOST", cluster.dir().c_str(), 1);
    ::setenv("PGUSER", "postgres", 1);
    // The section has no dsn, and its tp_high isn't a number; neither may make the set-up throw.
    db::init_db_conn_pool(config_of("database { tp_high many }"));
    std::vector<std::unique_ptr<db::Connection>> held;
    // PGHOST leads to the running cluster, so the server is reached and refuses by itself, naming
    // the database it doesn't have. That shows which name was asked for.
    std::string const error = hold_pooled(held);
    EXPECT_NE(error.find("\"dvr\""), std::string::npos) << error;
    ::unsetenv("PGHOST");
    ::unsetenv("PGUSER");
    EXPECT_NO_THROW(db::tpool());
}
