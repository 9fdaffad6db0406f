// One unpacking pass per target folder at a time, across processes.
//
// Launchers sharing a target folder (two starts of one executable, or
// different executables with the same folder) take a named mutex derived from
// the folder's identity before they look at its files, and give it up before
// their child starts. The second one in then finds every file in place.
#pragma once

#include <stdint.h>

#include "common/wide.h"

// Creates the folder when it is missing and waits for its mutex. A holder that died leaves it abandoned,
// which also hands it over: the files it was writing are repaired by the
// pass that follows. Failures end the process.
void lock_target_directory(const wunit* target_directory);

// Gives the mutex up. Does nothing when it is not held.
void unlock_target_directory();

// Takes another folder's mutex only if it is free at once (so that two
// starts each holding their own folder never wait for each other), without
// creating the folder. nullptr when it is taken or cannot be had.
void* try_lock_directory(const wunit* directory);
void unlock_directory(void* lock);

// Waits for a folder's mutex on the calling thread (a mutex belongs to the
// thread that took it), for work after the start's own hold has ended.
// nullptr when it cannot be had.
void* wait_for_directory_lock(const wunit* directory);

// The folder's second lock, which its maintenance runs take (one at a
// time), never a start; released with unlock_directory.
void* wait_for_maintenance_lock(const wunit* directory);

// The mutex name for a folder: "Local\vortel-onefile-id-" and the folder's
// volume serial number and file index, so that every spelling of one folder
// (case, 8.3 names, links, drive letters) meets at one mutex; for a folder
// that cannot be opened, "Local\vortel-onefile-path-" and a hash of its full
// path in one case. name has kLockNameCapacityUnits units.
enum : size_t { kLockNameCapacityUnits = 64 };
void target_lock_name(wunit* name, const wunit* target_directory);

// What lock_target_directory last found of the folder it locked, asked for
// that folder spelled as it was locked (false for any other): its lock name
// (kLockNameCapacityUnits units), and its volume's serial number (false
// too when the folder had no identity). Later work on the folder the start
// holds in use takes these instead of asking again: under Wine each asking
// for a volume's serial number is a round trip to another process.
bool locked_folder_name(const wunit* folder, wunit* name);
bool locked_folder_volume(const wunit* folder, uint32_t* volume);
