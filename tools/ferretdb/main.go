// Command ferretdb-postgresql runs the bundled database: a PostgreSQL
// server on a private data folder and, in front of it, a MongoDB
// wire-protocol server with the PostgreSQL backend.
//
//	ferretdb-postgresql -listen-addr 127.0.0.1:PORT -data-dir DIR
//	ferretdb-postgresql -listen-addr 127.0.0.1:PORT -postgresql-url postgres://...
//	ferretdb-postgresql -ping 127.0.0.1:PORT [-pid PID]
//
// The first form serves until SIGTERM or SIGINT, then stops both servers.
// SIGUSR1 stops PostgreSQL alone and keeps it down, SIGUSR2 starts it
// again (the outage test uses them); PostgreSQL that ends by itself is
// started again. The second form runs the MongoDB server alone, in front
// of a PostgreSQL database that exists (another machine's, or the first
// form's through its socket folder), so that several front servers, one
// on each machine, share one store; it installs the lookup indexes there
// too, waiting up to a minute for PostgreSQL to answer, and serves the
// store anew when another front changes its collections (front.go). The third form
// exits 0 when a MongoDB ping, which the server answers only when
// PostgreSQL does, succeeds (and, with -pid, the server is that process).
//
// It is built from our own module around the embeddable server package so
// that no version stamp of the upstream build is needed; telemetry is off and
// no debug listener is opened.
package main

import (
	"context"
	"flag"
	"fmt"
	"log/slog"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"
	"time"

	"github.com/FerretDB/FerretDB/ferretdb"
	"github.com/jackc/pgx/v5"
)

// The superuser made by initdb, which the front server connects as, and
// the PostgreSQL database that holds every MongoDB database as a schema.
const (
	pgRole     = "ferretdb"
	pgDatabase = "ferretdb"
)

func main() {
	listen := flag.String("listen-addr", "127.0.0.1:27017", "TCP address to listen on")
	dataDir := flag.String("data-dir", "", "folder of the stack: postgresql/ (data) and socket/")
	pgURL := flag.String("postgresql-url", "", "serve in front of this PostgreSQL database instead of running one")
	pgBin := flag.String("pg-bin", "", "folder of the PostgreSQL programs (default: the newest /usr/lib/postgresql/*/bin)")
	pgUser := flag.String("pg-user", "postgres", "system user PostgreSQL runs as when started by root")
	logLevel := flag.String("log-level", "warn", "debug, info, warn or error")
	ping := flag.String("ping", "", "ping the server at this host:port and exit")
	pid := flag.Int("pid", 0, "with -ping: the process id the server must have")
	flag.Parse()

	if *ping != "" {
		if err := pingServer(*ping, *pid, 2*time.Second); err != nil {
			fmt.Fprintln(os.Stderr, "ferretdb-postgresql: ping:", err)
			os.Exit(1)
		}
		return
	}

	if (*dataDir == "") == (*pgURL == "") {
		fail(2, "one of -data-dir and -postgresql-url is required")
	}
	var level slog.Level
	if err := level.UnmarshalText([]byte(*logLevel)); err != nil {
		fail(2, err.Error())
	}
	logger := slog.New(slog.NewTextHandler(os.Stderr, &slog.HandlerOptions{Level: level}))
	slog.SetDefault(logger)

	if *pgURL != "" {
		serveFront(*listen, *pgURL, logger)
		return
	}
	abs, err := filepath.Abs(*dataDir)
	if err != nil {
		fail(2, err.Error())
	}

	pg, err := newPostgres(abs, *pgBin, *pgUser)
	if err != nil {
		fail(1, err.Error())
	}

	// Built first because it binds the port: a taken port ends the start
	// before PostgreSQL is touched.
	f, err := ferretdb.New(&ferretdb.Config{
		Listener:      ferretdb.ListenerConfig{TCP: *listen},
		Logger:        logger,
		Handler:       "postgresql",
		PostgreSQLURL: pg.url(pgDatabase),
	})
	if err != nil {
		fail(1, err.Error())
	}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	outage := make(chan os.Signal, 4)
	signal.Notify(outage, syscall.SIGUSR1, syscall.SIGUSR2)

	if err := pg.prepare(); err != nil {
		fail(1, err.Error())
	}
	if err := pg.start(); err != nil {
		fail(1, err.Error())
	}
	if err := pg.waitReady(ctx, time.Minute); err != nil {
		pg.stop()
		fail(1, err.Error())
	}
	cfg, err := pgx.ParseConfig(pg.url(pgDatabase))
	if err == nil {
		err = setUpDatabase(ctx, cfg, true)
	}
	if err != nil {
		pg.stop()
		fail(1, err.Error())
	}

	serveCtx, endServe := context.WithCancel(context.Background())
	served := make(chan struct{})
	go func() {
		_ = f.Run(serveCtx)
		close(served)
	}()

	supervise(ctx, pg, outage)

	endServe()
	<-served
	pg.stop()
}

// supervise keeps PostgreSQL running until ctx ends, except while an
// outage asked for by SIGUSR1 lasts. A server that ends by itself is
// started again after a pause that doubles up to 30 seconds while it keeps
// ending soon after its start.
func supervise(ctx context.Context, pg *postgres, outage <-chan os.Signal) {
	wantUp := true
	pause := time.Second
	var restart <-chan time.Time
	for {
		select {
		case <-ctx.Done():
			return
		case s := <-outage:
			restart = nil
			if s == syscall.SIGUSR1 {
				wantUp = false
				pg.stop()
				continue
			}
			wantUp, pause = true, time.Second
			if !pg.running() {
				if err := pg.start(); err != nil {
					slog.Error("postgresql: " + err.Error())
					restart = time.After(pause)
				}
			}
		case lived := <-pg.crashes:
			if !wantUp {
				continue
			}
			if lived > time.Minute {
				pause = time.Second
			}
			slog.Warn(fmt.Sprintf("postgresql ended by itself; starting it again in %v", pause))
			restart = time.After(pause)
			pause = min(2*pause, 30*time.Second)
		case <-restart:
			restart = nil
			if !wantUp || pg.running() {
				continue
			}
			if err := pg.start(); err != nil {
				slog.Error("postgresql: " + err.Error())
				restart = time.After(pause)
				pause = min(2*pause, 30*time.Second)
			}
		}
	}
}

func fail(status int, text string) {
	fmt.Fprintln(os.Stderr, "ferretdb-postgresql:", text)
	os.Exit(status)
}
