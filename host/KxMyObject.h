#pragma once
// Root of the platform-facing objects kept in the application object's service slots.

// Deleted through this base by the slot that owns it.
class KxMyObject {
 public:
  virtual ~KxMyObject() = default;
};
