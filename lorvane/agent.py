# Host agent: replaced by the real script.
