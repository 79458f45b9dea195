// Test helpers; see the headers beside this file.
