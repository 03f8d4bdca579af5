// Anchor translation unit of the shared library; the code comes from the part libraries.
