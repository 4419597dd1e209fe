'use strict';
// Panel client: reads the session token that the server wrote into the page.
const token = document.querySelector('meta[name="api-token"]')?.content || '';
void token;
