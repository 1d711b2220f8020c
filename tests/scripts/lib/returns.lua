-- Fixture for dofile: returns its varargs count and two values.
return select('#', ...), "a", "b"
