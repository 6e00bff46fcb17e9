#pragma once
// The command-queue starter that registration calls once, after the first
// successful registration.
#include "controlplane/command_queue.hpp"
#include "controlplane/command_queue_starting.hpp"

namespace velder::app {

// The interface lives with registration, its only caller.
using controlplane::CommandQueueStarting;

// The production starter: spawns the command-queue task, detached; holds no
// state.
using CommandQueueStarter = controlplane::CommandQueueTaskStarter;

}  // namespace velder::app
