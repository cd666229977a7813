// The process-wide PostgreSQL connection pool and the retry wrapper every database user goes through.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/property_tree/ptree_fwd.hpp>
#include <pqxx/connection>
#include <pqxx/result>
#include <pqxx/transaction>

#include "utility/threadpool.hpp"

// The process-wide PostgreSQL connection pool and the retry wrapper every database user
// of the engine goes through.
namespace zq::korvalis::tessaline::db {

using Transaction = pqxx::transaction<pqxx::read_committed, pqxx::read_write>;

// One pooled connection, held for one use: taken from the pool (the most recently
// returned first) or opened when the pool is empty, and pushed back when the handle
// goes. A connection that cannot be opened or re-opened throws pqxx::broken_connection
// and is never pooled.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    pqxx::connection* operator->() const { return _conn.get(); }
    pqxx::connection& get() const { return *_conn; }

private:
    std::shared_ptr<pqxx::connection> _conn;
};

// Reads "database.dsn" (default "dbname=dvr"), "database.tp_high" (8), "database.tp_low"
// (4, without effect) and "database.tp_name" ("dbase") from config, sets the connection
// string and replaces the database worker pool. Runs before any job uses the database.
void init_db_conn_pool(boost::property_tree::ptree const& config);

// The database worker pool; std::logic_error before init_db_conn_pool made one.
utility::ThreadPool& tpool();

using Work = std::function<pqxx::result(Transaction*)>;

// The database could not be reached (no connection, or one lost): unlike a refused
// statement, the same work may succeed once it answers again.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs work in a read-committed, read-write transaction, at most ntimes tries; work
// commits itself. A database error is retried after pauses of 0, 100, 200 ... ms; after
// the last try it is thrown as std::runtime_error carrying the database's message, as
// Unavailable when that try could not reach the database. Any other exception leaves at
// once. ntimes below 1 is std::invalid_argument: a record
// that was never tried is not an empty result.
pqxx::result repeat(int ntimes, Work const& work);

}  // namespace zq::korvalis::tessaline::db
