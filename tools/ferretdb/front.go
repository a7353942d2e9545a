// The front server alone: FerretDB in front of a PostgreSQL database that
// other front servers share, started afresh when another one changes the
// store's collections.
package main

import (
	"context"
	"crypto/rand"
	"encoding/hex"
	"log/slog"
	"net"
	"net/url"
	"os"
	"os/signal"
	"syscall"
	"time"

	"github.com/FerretDB/FerretDB/ferretdb"
	"github.com/jackc/pgx/v5"
	"github.com/jackc/pgx/v5/pgconn"
)

// FerretDB reads the lists of databases, collections and indexes from
// PostgreSQL once, when it first serves, and afterwards knows only of
// those it made itself. A front server sharing the database with others
// therefore tags its sessions with a name of its own (the setting
// tessaly.front, sent at connection start), the triggers of the set-up
// notify schemaChannel with the name of the session that recorded a
// collection, an index or a database, and a front server that hears
// another's name starts its FerretDB again, which reads the lists anew.
const (
	schemaChannel = "tessaly_schema"
	frontSetting  = "tessaly.front"
	// Changes come in bursts (a service's start makes several
	// collections and indexes): one restart once they have settled.
	settle = 300 * time.Millisecond
)

// serveFront runs the MongoDB server alone in front of the PostgreSQL
// database at pgURL until SIGTERM or SIGINT.
func serveFront(listen, pgURL string, logger *slog.Logger) {
	cfg, err := pgx.ParseConfig(pgURL)
	if err != nil {
		// The parser's message may repeat the URL, password and all.
		fail(2, "-postgresql-url is not a PostgreSQL connection URL")
	}
	name := frontName()
	tagged, err := withSetting(pgURL, frontSetting, name)
	if err != nil {
		fail(2, "-postgresql-url is not a PostgreSQL connection URL")
	}
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	// Bound first: a taken port ends the start before PostgreSQL is asked.
	f, err := newFront(listen, tagged, logger)
	if err != nil {
		fail(1, err.Error())
	}

	// PostgreSQL on another machine may be starting too.
	deadline := time.Now().Add(time.Minute)
	for {
		attempt, cancel := context.WithTimeout(ctx, 5*time.Second)
		err = setUpDatabase(attempt, cfg, false)
		cancel()
		if err == nil {
			break
		}
		if ctx.Err() != nil {
			return
		}
		if time.Now().After(deadline) {
			fail(1, err.Error())
		}
		slog.Warn("postgresql: " + err.Error() + "; trying again")
		select {
		case <-ctx.Done():
			return
		case <-time.After(time.Second):
		}
	}

	heard := make(chan struct{}, 1)
	go watchSchema(ctx, cfg, name, heard)
	for {
		runCtx, endRun := context.WithCancel(ctx)
		ran := make(chan struct{})
		go func(f *ferretdb.FerretDB) {
			_ = f.Run(runCtx)
			close(ran)
		}(f)
		select {
		case <-ctx.Done():
			endRun()
			<-ran
			return
		case <-heard:
		}
		if !settled(ctx, heard) {
			endRun()
			<-ran
			return
		}
		// The old server closes its listener at once and gives the
		// connections it holds a few seconds to end, while the new one
		// takes new ones. A server that fails to bind is not closed by
		// FerretDB, whose leak check then ends the process: the port is
		// tried first.
		endRun()
		slog.Warn("another front server changed the store's collections; serving them anew")
		for !portFree(listen) {
			select {
			case <-ctx.Done():
				<-ran
				return
			case <-time.After(10 * time.Millisecond):
			}
		}
		if f, err = newFront(listen, tagged, logger); err != nil {
			fail(1, err.Error())
		}
	}
}

// settled waits until heard has been quiet for settle; false when ctx ends.
func settled(ctx context.Context, heard <-chan struct{}) bool {
	for {
		select {
		case <-ctx.Done():
			return false
		case <-heard:
		case <-time.After(settle):
			return true
		}
	}
}

// portFree tells whether the old server has closed its listener.
func portFree(listen string) bool {
	l, err := net.Listen("tcp", listen)
	if err != nil {
		return false
	}
	_ = l.Close()
	return true
}

func newFront(listen, pgURL string, logger *slog.Logger) (*ferretdb.FerretDB, error) {
	return ferretdb.New(&ferretdb.Config{
		Listener:      ferretdb.ListenerConfig{TCP: listen},
		Logger:        logger,
		Handler:       "postgresql",
		PostgreSQLURL: pgURL,
	})
}

// frontName is this process's name in the sessions it opens: random, so
// that two machines' servers never share one.
func frontName() string {
	b := make([]byte, 8)
	_, _ = rand.Read(b)
	return hex.EncodeToString(b)
}

// withSetting adds a run-time setting, sent at connection start, to a
// PostgreSQL URL.
func withSetting(pgURL, key, value string) (string, error) {
	u, err := url.Parse(pgURL)
	if err != nil {
		return "", err
	}
	q := u.Query()
	q.Set(key, value)
	u.RawQuery = q.Encode()
	return u.String(), nil
}

// watchSchema sends on heard (without blocking) for each notification
// from another front server, and once after a lost session is back, since
// a change may have gone unheard meanwhile.
func watchSchema(ctx context.Context, cfg *pgx.ConnConfig, name string, heard chan<- struct{}) {
	tell := func() {
		select {
		case heard <- struct{}{}:
		default:
		}
	}
	lost := false
	for ctx.Err() == nil {
		conn, err := pgx.ConnectConfig(ctx, cfg)
		if err == nil {
			_, err = conn.Exec(ctx, "LISTEN "+schemaChannel)
			if err == nil && lost {
				tell()
			}
			for err == nil {
				var n *pgconn.Notification
				if n, err = conn.WaitForNotification(ctx); err == nil && n.Payload != name {
					tell()
				}
			}
			conn.Close(context.Background())
		}
		if ctx.Err() != nil {
			return
		}
		lost = true
		slog.Warn("postgresql: listening for other front servers' changes: " + err.Error() + "; trying again")
		select {
		case <-ctx.Done():
		case <-time.After(time.Second):
		}
	}
}
