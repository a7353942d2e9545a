// The readiness check: a MongoDB ping, which the front server answers only
// after asking PostgreSQL, so that a listening port alone never counts.
package main

import (
	"context"
	"fmt"
	"time"

	"go.mongodb.org/mongo-driver/bson"
	"go.mongodb.org/mongo-driver/mongo"
	"go.mongodb.org/mongo-driver/mongo/options"
)

// pingServer pings the server at addr within limit; with pid > 0 the
// server must also be that process, not another one on the same port.
func pingServer(addr string, pid int, limit time.Duration) error {
	ctx, cancel := context.WithTimeout(context.Background(), limit)
	defer cancel()
	opts := options.Client().ApplyURI("mongodb://" + addr + "/").
		SetDirect(true).
		SetServerSelectionTimeout(limit).
		SetConnectTimeout(limit)
	client, err := mongo.Connect(ctx, opts)
	if err != nil {
		return err
	}
	// No Disconnect: the process ends right after, and the server would
	// only log that it knows no "endSessions".
	admin := client.Database("admin")
	if err := admin.RunCommand(ctx, bson.D{{Key: "ping", Value: 1}}).Err(); err != nil {
		return err
	}
	if pid <= 0 {
		return nil
	}
	var status struct {
		Pid int64 `bson:"pid"`
	}
	if err := admin.RunCommand(ctx, bson.D{{Key: "serverStatus", Value: 1}}).Decode(&status); err != nil {
		return err
	}
	if status.Pid != int64(pid) {
		return fmt.Errorf("the server at %s is process %d, not %d", addr, status.Pid, pid)
	}
	return nil
}
