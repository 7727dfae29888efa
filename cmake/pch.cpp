// The source of the targets that only own a precompiled header: it needs nothing of its own.
