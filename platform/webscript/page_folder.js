// Whether the document is one of the program's folder, decided by its own address as it is
// created: a file under the folder's real path (the browser shows every local page under its
// real path), whose steps below the folder are names, none '.', '..' or empty.
(folder => {
  if (!folder || location.protocol !== 'file:' || location.host !== '') return false;
  let path;
  try {
    path = decodeURIComponent(location.pathname);
  } catch (malformed) {
    return false;
  }
  return path.startsWith(folder + '/') &&
         path.slice(folder.length + 1).split('/').every(step => step !== '' && step !== '.' && step !== '..');
})
