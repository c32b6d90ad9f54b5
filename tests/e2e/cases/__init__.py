"""The end-to-end cases, one module per theme; each registers its cases with harness.case."""
