// The PostgreSQL database behind the front server, and the indexes that
// serve the service's look-ups.
//
// The front server stores each MongoDB database as a schema and each
// collection as a table with one jsonb column, named in the schema's
// _ferretdb_database_metadata table, and turns a filter {field: value}
// into (_jsonb -> 'field') @> '"value"'. The btree indexes it makes for
// createIndexes cannot serve @>; a GIN expression index with
// jsonb_path_ops can. The service looks captchas up by "id" in
// "captchassolutions" and pictures by "fake" in "imgfakepath", and, with
// its single-use and site-verification settings, removes documents by
// "captchaid" in "imgfakepath" and by "id" in "captchas" and
// "captchaspassed"; audio captchas it reads by "id" and "audio" in
// "audiocaptchas". A document it has found it removes by "_id", whose
// unique btree index cannot serve @> either, so "_id" has a GIN index in
// those five collections too. The databases are of the service's choosing
// (the tests use many), so the indexes
// are made by triggers, in the same statement that records a new
// collection: an event trigger puts a row trigger on every new metadata
// table, and that row trigger indexes those collections as they appear.
// fastupdate is off so that fresh entries do not pile up in a pending list
// that every look-up scans.
//
// Several front servers may share one PostgreSQL (one on each machine), so
// the set-up and each collection's indexing may run twice at once: the
// set-up holds a transaction-level advisory lock, so that a second one
// waits and then replaces the functions with the same text, and a
// collection's indexes are made under a lock on its table's name, so that
// a second indexing finds them made instead of failing on their names.
//
// This follows the front server's internal layout, which is safe only
// because its version is pinned in go.mod.
package main

import (
	"context"
	"errors"
	"fmt"

	"github.com/jackc/pgx/v5"
	"github.com/jackc/pgx/v5/pgconn"
)

// setUpLock is the advisory lock key of the set-up ("tessaly" in ASCII).
const setUpLock = 0x74657373616c79

var setUpSQL = fmt.Sprintf("SELECT pg_advisory_xact_lock(%d);\n", setUpLock) + `
CREATE SCHEMA IF NOT EXISTS tessaly_stack;

-- The keys a collection is read or removed by, or NULL.
CREATE OR REPLACE FUNCTION tessaly_stack.lookup_keys(collection text) RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE collection
    WHEN 'captchassolutions' THEN ARRAY['id', '_id']
    WHEN 'imgfakepath' THEN ARRAY['fake', 'captchaid', '_id']
    WHEN 'captchas' THEN ARRAY['id', '_id']
    WHEN 'captchaspassed' THEN ARRAY['id', '_id']
    WHEN 'audiocaptchas' THEN ARRAY['id', 'audio', '_id']
  END
$$;

-- Makes the GIN indexes of one collection's table unless they exist.
CREATE OR REPLACE FUNCTION tessaly_stack.index_collection(db text, collection text, tbl text)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  keys text[] := tessaly_stack.lookup_keys(collection);
  key text;
  index_name text;
BEGIN
  IF keys IS NULL OR tbl IS NULL THEN
    RETURN;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext(db), hashtext(tbl));
  FOREACH key IN ARRAY keys LOOP
    index_name := left(tbl, 50) || '_' || key || '_gin';
    IF to_regclass(format('%I.%I', db, index_name)) IS NULL THEN
      EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I USING gin ((_jsonb -> %L) jsonb_path_ops) WITH (fastupdate = off)',
                     index_name, db, tbl, key);
    END IF;
  END LOOP;
END
$$;

-- Tells the front servers sharing this database, at commit, that the
-- session's front (its tessaly.front setting, empty for another client)
-- recorded a database, a collection or an index.
CREATE OR REPLACE FUNCTION tessaly_stack.tell_fronts() RETURNS void
LANGUAGE sql AS $$
  SELECT pg_notify('tessaly_schema', coalesce(current_setting('tessaly.front', true), ''))
$$;

-- Row trigger on a metadata table: a collection was recorded or renamed.
-- A failure leaves the collection unindexed (slow, still right) rather
-- than failing the front server's statement.
CREATE OR REPLACE FUNCTION tessaly_stack.on_collection() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    PERFORM tessaly_stack.index_collection(TG_TABLE_SCHEMA, NEW._jsonb ->> '_id', NEW._jsonb ->> 'table');
  EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'no lookup index on %.%: %', TG_TABLE_SCHEMA, NEW._jsonb ->> 'table', SQLERRM;
  END;
  -- The front server writes a collection's record again, unchanged, for
  -- an index that exists (each service start asks for its indexes).
  IF TG_OP = 'INSERT' OR OLD._jsonb IS DISTINCT FROM NEW._jsonb THEN
    PERFORM tessaly_stack.tell_fronts();
  END IF;
  RETURN NULL;
END
$$;

-- Puts the row trigger on the metadata table of database db.
CREATE OR REPLACE FUNCTION tessaly_stack.watch(db text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE OR REPLACE TRIGGER tessaly_lookup_index AFTER INSERT OR UPDATE ON %I._ferretdb_database_metadata
                  FOR EACH ROW EXECUTE FUNCTION tessaly_stack.on_collection()', db);
END
$$;

-- Event trigger: a metadata table, hence a MongoDB database, was made.
CREATE OR REPLACE FUNCTION tessaly_stack.on_create_table() RETURNS event_trigger
LANGUAGE plpgsql AS $$
DECLARE
  made record;
BEGIN
  FOR made IN
    SELECT c.schema_name FROM pg_event_trigger_ddl_commands() c JOIN pg_class t ON t.oid = c.objid
    WHERE c.object_type = 'table' AND t.relname = '_ferretdb_database_metadata'
  LOOP
    BEGIN
      PERFORM tessaly_stack.watch(made.schema_name);
    EXCEPTION WHEN OTHERS THEN
      RAISE WARNING 'no lookup indexes in %: %', made.schema_name, SQLERRM;
    END;
    PERFORM tessaly_stack.tell_fronts();
  END LOOP;
END
$$;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_event_trigger WHERE evtname = 'tessaly_watch_databases') THEN
    CREATE EVENT TRIGGER tessaly_watch_databases ON ddl_command_end WHEN TAG IN ('CREATE TABLE')
      EXECUTE FUNCTION tessaly_stack.on_create_table();
  END IF;
END
$$;

-- What existed before the triggers: watch every database, index its collections.
DO $$
DECLARE
  db text;
  coll record;
BEGIN
  FOR db IN
    SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relname = '_ferretdb_database_metadata' AND c.relkind = 'r'
  LOOP
    PERFORM tessaly_stack.watch(db);
    FOR coll IN EXECUTE format('SELECT _jsonb ->> ''_id'' AS name, _jsonb ->> ''table'' AS tbl
                                FROM %I._ferretdb_database_metadata', db)
    LOOP
      PERFORM tessaly_stack.index_collection(db, coll.name, coll.tbl);
    END LOOP;
  END LOOP;
END
$$;
`

// setUpDatabase installs the index triggers in the database of cfg; with
// create it first makes that database (UTF8, C locale) on the same server
// if it is missing. Both idempotent, and safe from several servers at once.
func setUpDatabase(ctx context.Context, cfg *pgx.ConnConfig, create bool) error {
	if create {
		admin := cfg.Copy()
		admin.Database = "postgres"
		conn, err := pgx.ConnectConfig(ctx, admin)
		if err != nil {
			return fmt.Errorf("connect to postgresql: %v", err)
		}
		exists := func() (bool, error) {
			var yes bool
			err := conn.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", cfg.Database).Scan(&yes)
			return yes, err
		}
		var made bool
		made, err = exists()
		if err == nil && !made {
			_, err = conn.Exec(ctx, fmt.Sprintf("CREATE DATABASE %s ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
				pgx.Identifier{cfg.Database}.Sanitize()))
			// Another server may have made it since the look-up: its
			// name then fails as a duplicate, in one of two ways.
			var pgErr *pgconn.PgError
			if errors.As(err, &pgErr) && (pgErr.Code == "42P04" || pgErr.Code == "23505") {
				if made, _ = exists(); made {
					err = nil
				}
			}
		}
		conn.Close(context.Background())
		if err != nil {
			return fmt.Errorf("create database %s: %v", cfg.Database, err)
		}
	}

	conn, err := pgx.ConnectConfig(ctx, cfg)
	if err != nil {
		return fmt.Errorf("connect to database %s: %v", cfg.Database, err)
	}
	defer conn.Close(context.Background())
	// Without arguments the statements go in one simple-protocol message,
	// which runs them as one transaction: the advisory lock lasts to its end.
	if _, err := conn.Exec(ctx, setUpSQL); err != nil {
		return fmt.Errorf("install the lookup index triggers: %v", err)
	}
	return nil
}
