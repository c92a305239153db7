// Intentionally empty: the translation unit of a subsystem with no units yet.
