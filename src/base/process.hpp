#pragma once
// Every external program ovrin runs (the assistant, `gh`, `glab`, `d2`, an
// editor, gates through `/bin/sh -c`) starts here, so the rules that keep a
// multi-threaded runner safe live in one place:
//  - the child gets an explicit working directory and an environment derived
//    from ours (minus named variables, plus overrides);
//  - it gets default signal dispositions and an empty signal mask, whatever
//    ovrin ignores or blocks (SIGPIPE is ignored here, SIGINT and SIGTERM are
//    blocked and taken by one signal thread);
//  - it leads a new process group, so one `kill(-pgid, SIGKILL)` stops it
//    together with everything it started;
//  - only the descriptors chosen for 0, 1 and 2 reach it;
//  - it is reaped with `waitpid` on its own pid; there is no SIGCHLD handler;
//  - a stop request (std::stop_token) kills its whole group from whichever
//    thread asks, so a cancelled run never waits out its child;
//  - a child whose descendants must not outlive it however they got away (a
//    new session, a double fork) runs under a keeper (`end_descendants`,
//    base/process/keeper.hpp), and is not done until they are all gone.
//
// The helper lives in base/process/, one file per part; this header is its
// one public face.

#include "base/process/child.hpp"
#include "base/process/line_reader.hpp"
#include "base/process/run.hpp"
