// The process-wide PostgreSQL connection pool and the retry wrapper every database user goes through.
#include "tessaline/db.hpp"

#include <chrono>
#include <mutex>
#include <stack>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <pqxx/except>

namespace zq::korvalis::tessaline::db {

namespace {

// Set by init_db_conn_pool before any job uses the database; read without a lock.
std::string g_dsn;
std::unique_ptr<utility::ThreadPool> tp;

// The idle connections, guarded by mx; the lock is held only for the stack operation.
std::stack<std::shared_ptr<pqxx::connection>> pool;
std::mutex mx;

}  // namespace

Connection::Connection() {
    {
        std::lock_guard lock(mx);
        if (!pool.empty()) {
            _conn = pool.top();
            pool.pop();
        }
    }
    // A pooled connection found closed is replaced by a new one to the same place; the
    // closed one is dropped.
    if (!_conn || !_conn->is_open())
        _conn = std::make_shared<pqxx::connection>(g_dsn);
}

Connection::~Connection() {
    std::lock_guard lock(mx);
    pool.push(std::move(_conn));
}

void init_db_conn_pool(boost::property_tree::ptree const& config) {
    g_dsn = config.get<std::string>("database.dsn", "dbname=dvr");
    int const high = config.get<int>("database.tp_high", 8);
    int const low = config.get<int>("database.tp_low", 4);
    auto const name = config.get<std::string>("database.tp_name", "dbase");
    tp.reset();
    tp = std::make_unique<utility::ThreadPool>(name, static_cast<unsigned>(low), static_cast<unsigned>(high),
                                               4294967295u);
}

utility::ThreadPool& tpool() {
    if (!tp)
        throw std::logic_error("the database worker pool is not set up");
    return *tp;
}

pqxx::result repeat(int ntimes, Work const& work) {
    if (ntimes < 1)
        throw std::invalid_argument("database work needs at least one try, not " + std::to_string(ntimes));
    std::chrono::microseconds pause{0};
    for (int k = 0; k < ntimes; ++k) {
        bool const last = k == ntimes - 1;
        try {
            Connection conn;
            if (conn->is_open()) {
                Transaction t(conn.get());
                return work(&t);
            }
            // A segment whose record cannot be written is an error, never a silent
            // empty result.
            if (last)
                throw Unavailable("database connection is not open");
        } catch (pqxx::broken_connection const& e) {
            if (last)
                throw Unavailable(e.what());
        } catch (pqxx::pqxx_exception const& e) {
            if (last)
                throw std::runtime_error(e.base().what());
        }
        std::this_thread::sleep_for(pause);
        pause += std::chrono::milliseconds(100);
    }
    return {};
}

}  // namespace zq::korvalis::tessaline::db
