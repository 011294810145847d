#pragma once
// What the intake asks of whoever stores the telemetry texts it hands on, so that a body's
// "ACK" can wait until its text is stored: tickets of queued texts, how far storing has
// come, and whether the store's queue is full. The service implements it; a server without
// one acknowledges every body on receipt.
#include <cstdint>

// Threads: every member is called on the event-loop thread only (the service's gate keeps
// loop-only state behind StoredTicket).
class IAckGate {
 public:
  virtual ~IAckGate() = default;
  // The ticket of the last telemetry text queued for storing (0 before the first). A
  // handler that queued a text changes it; texts that are not stored never do.
  virtual uint64_t LastQueuedTicket() const = 0;
  // Every text whose ticket is at most this one is handled: committed, held in memory by a
  // store that cannot write, or refused for what it is. UINT64_MAX once nothing more will
  // ever be stored (the service has shut down).
  virtual uint64_t StoredTicket() const = 0;
  // True: bodies wait for their text to be stored before their "ACK". False: acknowledged
  // on receipt.
  virtual bool IsAckAfterStore() const = 0;
  // The texts queued for storing have reached their bound: connections are not read until
  // it has drained.
  virtual bool IsQueueFull() const = 0;
  // The loop's turn has ended with texts handed on in it (or awaiting their "ACK"): they
  // are made durable now, with one write for the whole turn, and StoredTicket moves on. A
  // gate whose texts are stored elsewhere does nothing here.
  virtual void SettleTurn() = 0;
  // Texts were handed on in this turn and not settled yet: the turn's end must come even
  // when no "ACK" waits for it (texts acknowledged on receipt).
  virtual bool HasTurnTexts() const { return false; }
  // After SettleTurn, once the "ACK"s it allowed are written: the gate may now pass the
  // turn's texts on (wake another thread) without delaying an answer a host waits for.
  virtual void AfterTurnAcks() {}
};
