// The PostgreSQL server of the stack: its data folder, its process and
// its readiness.
package main

import (
	"context"
	"errors"
	"fmt"
	"net/url"
	"os"
	"os/exec"
	"os/user"
	"path/filepath"
	"runtime"
	"sort"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/jackc/pgx/v5"
)

// The server listens on a Unix socket in a folder only its user may enter;
// the port only names the socket file.
const pgPort = 5432

type postgres struct {
	bin       string // folder of postgres and initdb
	data      string // the data folder, mode 0700
	socketDir string
	cred      *syscall.Credential // nil: the server runs as this process's user
	userName  string

	mu       sync.Mutex
	proc     *os.Process
	done     chan struct{} // closed when proc has ended
	stopping bool

	// One value per end of the server that stop did not ask for: how long
	// it had run.
	crashes chan time.Duration
}

func newPostgres(dataDir, bin, userName string) (*postgres, error) {
	if bin == "" {
		found, err := newestPostgresBin()
		if err != nil {
			return nil, err
		}
		bin = found
	}
	for _, prog := range []string{"postgres", "initdb"} {
		if _, err := os.Stat(filepath.Join(bin, prog)); err != nil {
			return nil, fmt.Errorf("PostgreSQL program %s not found in %s (install the Debian package postgresql)", prog, bin)
		}
	}
	pg := &postgres{
		bin:       bin,
		data:      filepath.Join(dataDir, "postgresql"),
		socketDir: filepath.Join(dataDir, "socket"),
		crashes:   make(chan time.Duration, 1),
	}
	// initdb and postgres refuse to run as root.
	if os.Geteuid() == 0 {
		u, err := user.Lookup(userName)
		if err != nil {
			return nil, fmt.Errorf("PostgreSQL cannot run as root and the user %q is unknown: %v", userName, err)
		}
		uid, _ := strconv.ParseUint(u.Uid, 10, 32)
		gid, _ := strconv.ParseUint(u.Gid, 10, 32)
		pg.cred = &syscall.Credential{Uid: uint32(uid), Gid: uint32(gid), Groups: []uint32{}}
		pg.userName = userName
	}
	// The socket file's path has to fit in sun_path (108 bytes).
	if sock := filepath.Join(pg.socketDir, fmt.Sprintf(".s.PGSQL.%d", pgPort)); len(sock) > 100 {
		return nil, fmt.Errorf("data folder path too long for PostgreSQL's socket %s", sock)
	}
	return pg, nil
}

// newestPostgresBin is the bin folder of the newest PostgreSQL that
// Debian's packages installed.
func newestPostgresBin() (string, error) {
	dirs, _ := filepath.Glob("/usr/lib/postgresql/*/bin/postgres")
	if len(dirs) == 0 {
		return "", errors.New("no PostgreSQL server under /usr/lib/postgresql (install the Debian package postgresql)")
	}
	version := func(p string) int {
		v, _ := strconv.Atoi(filepath.Base(filepath.Dir(filepath.Dir(p))))
		return v
	}
	sort.Slice(dirs, func(i, j int) bool { return version(dirs[i]) > version(dirs[j]) })
	return filepath.Dir(dirs[0]), nil
}

// url is the front server's connection string for database db.
func (pg *postgres) url(db string) string {
	q := url.Values{"host": {pg.socketDir}, "port": {strconv.Itoa(pgPort)}}
	return (&url.URL{Scheme: "postgres", User: url.User(pgRole), Path: "/" + db, RawQuery: q.Encode()}).String()
}

// prepare makes the folders and, on first use, the cluster: UTF8 with the C
// locale, as the front server requires; only this user may connect.
func (pg *postgres) prepare() error {
	if err := os.MkdirAll(filepath.Dir(pg.data), 0o755); err != nil {
		return err
	}
	for _, dir := range []string{pg.data, pg.socketDir} {
		if err := os.MkdirAll(dir, 0o700); err != nil {
			return err
		}
		if err := os.Chmod(dir, 0o700); err != nil {
			return err
		}
		if pg.cred != nil {
			if err := os.Chown(dir, int(pg.cred.Uid), int(pg.cred.Gid)); err != nil {
				return err
			}
		}
	}
	if err := pg.checkReachable(); err != nil {
		return err
	}
	if _, err := os.Stat(filepath.Join(pg.data, "PG_VERSION")); err == nil {
		return nil
	}
	cmd := pg.command("initdb", "-D", pg.data, "-U", pgRole, "-E", "UTF8", "--locale=C",
		"--auth=trust", "--no-instructions")
	cmd.Stdout = os.Stderr
	if err := cmd.Run(); err != nil {
		return fmt.Errorf("initdb in %s: %v", pg.data, err)
	}
	return nil
}

// checkReachable tells early, and plainly, when the server's user cannot
// enter a folder above its data folder (a private temporary folder, say).
func (pg *postgres) checkReachable() error {
	if pg.cred == nil {
		return nil
	}
	for dir := filepath.Dir(pg.data); ; dir = filepath.Dir(dir) {
		var st syscall.Stat_t
		if err := syscall.Stat(dir, &st); err != nil {
			return err
		}
		var ok bool
		switch {
		case st.Uid == pg.cred.Uid:
			ok = st.Mode&0o100 != 0
		case st.Gid == pg.cred.Gid:
			ok = st.Mode&0o010 != 0
		default:
			ok = st.Mode&0o001 != 0
		}
		if !ok {
			return fmt.Errorf("PostgreSQL runs as user %s, which cannot enter %s: allow it (chmod o+x %s) or choose another data folder",
				pg.userName, dir, dir)
		}
		if dir == "/" {
			return nil
		}
	}
}

func (pg *postgres) command(prog string, args ...string) *exec.Cmd {
	cmd := exec.Command(filepath.Join(pg.bin, prog), args...)
	cmd.Dir = "/"
	cmd.Env = []string{"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"}
	cmd.Stderr = os.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{Credential: pg.cred}
	return cmd
}

func (pg *postgres) running() bool {
	pg.mu.Lock()
	defer pg.mu.Unlock()
	return pg.proc != nil
}

// start launches the server. It gets SIGINT (a fast, clean shutdown) if
// this process dies, however it dies, so that no server is left behind;
// its own process group keeps a terminal's Ctrl-C to this process alone.
func (pg *postgres) start() error {
	cmd := pg.command("postgres", "-D", pg.data,
		"-c", "listen_addresses=",
		"-c", "unix_socket_directories="+pg.socketDir,
		"-c", "unix_socket_permissions=0700",
		"-c", "port="+strconv.Itoa(pgPort),
		// The front server prepares its statements; a generic plan cached
		// for a small table would keep a grown one on a sequential scan.
		"-c", "plan_cache_mode=force_custom_plan",
		"-c", "log_checkpoints=off",
	)
	cmd.SysProcAttr.Pdeathsig = syscall.SIGINT
	cmd.SysProcAttr.Setpgid = true

	started := make(chan error)
	done := make(chan struct{})
	go func() {
		// The parent-death signal follows the thread that forked.
		runtime.LockOSThread()
		defer runtime.UnlockOSThread()
		if err := cmd.Start(); err != nil {
			started <- err
			return
		}
		began := time.Now()
		pg.mu.Lock()
		pg.proc, pg.done, pg.stopping = cmd.Process, done, false
		pg.mu.Unlock()
		started <- nil
		_ = cmd.Wait()
		pg.mu.Lock()
		asked := pg.stopping
		pg.proc = nil
		pg.mu.Unlock()
		close(done)
		if !asked {
			select {
			case pg.crashes <- time.Since(began):
			default:
			}
		}
	}()
	if err := <-started; err != nil {
		return fmt.Errorf("start postgres: %v", err)
	}
	return nil
}

// stop shuts the server down: fast (sessions end, data is written out),
// then immediate after 30 seconds, then killed.
func (pg *postgres) stop() {
	pg.mu.Lock()
	proc, done := pg.proc, pg.done
	pg.stopping = true
	pg.mu.Unlock()
	if proc == nil {
		return
	}
	for _, step := range []struct {
		sig  syscall.Signal
		wait time.Duration
	}{{syscall.SIGINT, 30 * time.Second}, {syscall.SIGQUIT, 5 * time.Second}, {syscall.SIGKILL, time.Minute}} {
		_ = proc.Signal(step.sig)
		select {
		case <-done:
			return
		case <-time.After(step.wait):
		}
	}
}

// connect opens a session on database db over the socket.
func (pg *postgres) connect(ctx context.Context, db string) (*pgx.Conn, error) {
	cfg, err := pgx.ParseConfig(pg.url(db))
	if err != nil {
		return nil, err
	}
	return pgx.ConnectConfig(ctx, cfg)
}

// waitReady waits until the server takes queries, giving up when it ends
// or after limit (a start after a crash replays the log first).
func (pg *postgres) waitReady(ctx context.Context, limit time.Duration) error {
	deadline := time.Now().Add(limit)
	var last error
	for time.Now().Before(deadline) {
		pg.mu.Lock()
		done := pg.done
		pg.mu.Unlock()
		select {
		case <-done:
			return errors.New("postgres ended during its start; its messages are above")
		case <-ctx.Done():
			return ctx.Err()
		default:
		}
		attempt, cancel := context.WithTimeout(ctx, time.Second)
		conn, err := pg.connect(attempt, "postgres")
		if err == nil {
			err = conn.Ping(attempt)
			conn.Close(context.Background())
		}
		cancel()
		if err == nil {
			return nil
		}
		last = err
		time.Sleep(50 * time.Millisecond)
	}
	return fmt.Errorf("postgres takes no queries after %v: %v", limit, last)
}
