'use strict';
// Simple-mode reports build on the helpers of app.js and reports.js.
