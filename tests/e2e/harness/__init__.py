"""Pieces of the end-to-end harness; conftest.py turns them into fixtures."""
