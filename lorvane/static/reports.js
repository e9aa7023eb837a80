'use strict';
// Report views (the Reports tab) build on the helpers and globals of app.js.
