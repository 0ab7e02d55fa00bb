// Fills the start skeleton from the last run's cached name and device code (text only).
(function () {
  var name = '';
  var code = '';
  try {
    name = localStorage.getItem('danvelo_cached_device_name') || '';
    code = localStorage.getItem('danvelo_cached_device_code') || '';
  } catch (e) {}
  if (!name) {
    var ua = navigator.userAgent.toLowerCase();
    name = ua.indexOf('mac') >= 0 ? 'macOS' : ua.indexOf('linux') >= 0 ? 'Linux' : 'Windows';
  }
  var n = document.getElementById('skeleton-name');
  if (n) n.textContent = name;
  var c = document.getElementById('skeleton-code');
  if (c && code.length === 9) c.textContent = code.slice(0, 3) + ' ' + code.slice(3, 6) + ' ' + code.slice(6);
})();
