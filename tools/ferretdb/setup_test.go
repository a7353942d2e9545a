// The set-up run by several front servers on one PostgreSQL at once.
package main

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"sync"
	"testing"
	"time"

	"github.com/jackc/pgx/v5"
)

// startPostgres runs a private PostgreSQL for the test, or skips it
// where the server's programs are missing.
func startPostgres(t *testing.T) *postgres {
	t.Helper()
	if _, err := newestPostgresBin(); err != nil {
		t.Skip(err)
	}
	// Not t.TempDir: run as root, the server's own user must enter it.
	dir, err := os.MkdirTemp("", "ferretdb-setup-")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	if err := os.Chmod(dir, 0o755); err != nil {
		t.Fatal(err)
	}
	pg, err := newPostgres(filepath.Join(dir, "stack"), "", "postgres")
	if err != nil {
		t.Skip(err)
	}
	if err := pg.prepare(); err != nil {
		t.Fatal(err)
	}
	if err := pg.start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(pg.stop)
	if err := pg.waitReady(context.Background(), time.Minute); err != nil {
		t.Fatal(err)
	}
	return pg
}

// together runs f from n goroutines released at once and returns their errors.
func together(n int, f func() error) []error {
	errs := make([]error, n)
	var start, done sync.WaitGroup
	start.Add(1)
	for i := range errs {
		done.Add(1)
		go func() {
			defer done.Done()
			start.Wait()
			errs[i] = f()
		}()
	}
	start.Done()
	done.Wait()
	return errs
}

func TestSetUpAndIndexingFromSeveralServersAtOnce(t *testing.T) {
	pg := startPostgres(t)
	ctx := context.Background()
	cfg, err := pgx.ParseConfig(pg.url(pgDatabase))
	if err != nil {
		t.Fatal(err)
	}

	// Several servers making the database and installing the triggers,
	// twice: on a fresh server and over a finished set-up.
	for round := 0; round < 2; round++ {
		for i, err := range together(8, func() error { return setUpDatabase(ctx, cfg, true) }) {
			if err != nil {
				t.Errorf("round %d, server %d: %v", round, i, err)
			}
		}
	}
	if t.Failed() {
		return
	}

	// Several servers installing the triggers in a database that an
	// operator made, all at the same moment.
	conn, err := pgx.ConnectConfig(ctx, cfg)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close(ctx)
	for d := 0; d < 3; d++ {
		made := cfg.Copy()
		made.Database = fmt.Sprintf("made%d", d)
		if _, err := conn.Exec(ctx, "CREATE DATABASE "+made.Database+" ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"); err != nil {
			t.Fatal(err)
		}
		for i, err := range together(16, func() error { return setUpDatabase(ctx, made, false) }) {
			if err != nil {
				t.Errorf("in database %s, server %d: %v", made.Database, i, err)
			}
		}
	}

	// Several servers indexing one new collection's table.
	if _, err := conn.Exec(ctx, `CREATE SCHEMA shared; CREATE TABLE shared.captchas_1234 (_jsonb jsonb)`); err != nil {
		t.Fatal(err)
	}
	for i, err := range together(8, func() error {
		c, err := pgx.ConnectConfig(ctx, cfg)
		if err != nil {
			return err
		}
		defer c.Close(ctx)
		_, err = c.Exec(ctx, `SELECT tessaly_stack.index_collection('shared', 'captchas', 'captchas_1234')`)
		return err
	}) {
		if err != nil {
			t.Errorf("indexing %d: %v", i, err)
		}
	}
	var indexes int
	if err := conn.QueryRow(ctx, `SELECT count(*) FROM pg_indexes WHERE schemaname = 'shared' AND tablename = 'captchas_1234'`).Scan(&indexes); err != nil {
		t.Fatal(err)
	}
	if indexes != 2 {
		t.Errorf("the table has %d indexes, want 2 (id and _id)", indexes)
	}
}

func TestCollectionRecordsTellTheOtherFrontServers(t *testing.T) {
	pg := startPostgres(t)
	ctx := context.Background()
	cfg, err := pgx.ParseConfig(pg.url(pgDatabase))
	if err != nil {
		t.Fatal(err)
	}
	if err := setUpDatabase(ctx, cfg, true); err != nil {
		t.Fatal(err)
	}
	listener, err := pgx.ConnectConfig(ctx, cfg)
	if err != nil {
		t.Fatal(err)
	}
	defer listener.Close(ctx)
	if _, err := listener.Exec(ctx, "LISTEN "+schemaChannel); err != nil {
		t.Fatal(err)
	}
	front := cfg.Copy()
	front.RuntimeParams[frontSetting] = "front-a"
	writer, err := pgx.ConnectConfig(ctx, front)
	if err != nil {
		t.Fatal(err)
	}
	defer writer.Close(ctx)

	// heard is the payload of the next notification within a moment, or "".
	heard := func() string {
		wait, cancel := context.WithTimeout(ctx, 500*time.Millisecond)
		defer cancel()
		n, err := listener.WaitForNotification(wait)
		if err != nil {
			return ""
		}
		return n.Payload
	}
	record := `{"_id": "captchas", "table": "captchas_1234", "indexes": []}`
	for _, step := range []struct {
		what, sql, want string
	}{
		{"a new database", `CREATE SCHEMA db1; CREATE TABLE db1._ferretdb_database_metadata (_jsonb jsonb)`, "front-a"},
		{"a new collection", `CREATE TABLE db1.captchas_1234 (_jsonb jsonb);
			INSERT INTO db1._ferretdb_database_metadata VALUES ('` + record + `')`, "front-a"},
		{"its record written again unchanged", `UPDATE db1._ferretdb_database_metadata SET _jsonb = '` + record + `'`, ""},
		{"a new index", `UPDATE db1._ferretdb_database_metadata
			SET _jsonb = jsonb_set(_jsonb, '{indexes}', '[{"name": "id_1"}]')`, "front-a"},
	} {
		if _, err := writer.Exec(ctx, step.sql); err != nil {
			t.Fatalf("%s: %v", step.what, err)
		}
		if got := heard(); got != step.want {
			t.Errorf("%s: heard %q, want %q", step.what, got, step.want)
		}
	}
}
