"""The SDK worker: background test and benchmark jobs against LM Studio."""
